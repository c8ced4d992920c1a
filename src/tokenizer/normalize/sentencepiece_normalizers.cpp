/*
 * Applies a SentencePiece charsmap to a text in two manners while keeping track of which old bytes
 * each new one comes from. PrecompiledStep goes cluster by cluster and feeds its results to
 * HfTransform, which charges new characters to old ones in order. SentencePieceStep goes rule by
 * rule in run(), which also handles whitespace and the dummy prefix and yields the output with a
 * list of segments. apply() replays those segments on a NormalizedString, trace() returns them,
 * and apply_to() drops them. Both manners have quick paths for characters that stay, which must
 * give the same result as the full rule lookup.
 */
#include "tokenizer/normalize/sentencepiece_normalizers.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <utf8proc.h>

#include "tokenizer/model/unigram/unigram_model.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

constexpr std::string_view kSpaceSymbol = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";   // U+FFFD

// Segments hold 32-bit positions, as alignments do (pipeline/normalized_string.h).
void check_size(std::size_t size) {
    if (size >= std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("a text of 4 GiB or more cannot be tokenized with offsets");
    }
}

// Writes a stretch of new characters in HuggingFace's way: the new characters consume
// the old ones in order, whatever cluster they came from (see PrecompiledStep).
class HfTransform {
public:
    // Holds a reference to the text's own string and reads it until finish(), so that string must
    // not change before the rewrite is committed.
    HfTransform(NormalizedString& text) : text_(text), s_(text.text()) {}

    // The new characters `replacement` for the `old_chars` characters at the cursor.
    void replace(std::size_t old_chars, std::string_view replacement) {
        // Starts the rewrite even when the replacement equals the old text; only a text that no
        // rule touches gets by without one.
        start_rewrite();
        std::size_t new_chars = 0;
        for (std::size_t i = 0; i < replacement.size(); i += utf8_length_at(replacement, i)) ++new_chars;
        std::size_t index = 0;
        for (std::size_t i = 0; i < replacement.size(); ++index) {
            const std::size_t length = utf8_length_at(replacement, i);
            const std::string_view c = replacement.substr(i, length);
            i += length;
            if (index < old_chars) {
                consume(c);
            } else {
                // Extra characters take the range of the last one consumed.
                flush();
                // The position is that of the last byte consumed, or 0 at the start of the text.
                // For one old character replaced by "abc", 'a' consumes it, and 'b' and 'c' are
                // inserted at its last byte.
                rewrite_->insert(cur_ == 0 ? 0 : cur_ - 1, c);
            }
            any_ = true;
        }
        if (new_chars < old_chars) {
            // Fewer new characters: the old ones left over go. With nothing written
            // before, HuggingFace has no character to charge them to, and the cursor
            // stays behind them.
            if (new_chars > 0 || any_) {
                // A character consumed unchanged is still waiting in the kept run, and has to be
                // handed over before the cursor moves past the characters to drop.
                flush();
                for (std::size_t k = new_chars; k < old_chars; ++k) skip();
                // Without this the next flush would keep the skipped characters. For 'e' and a
                // combining acute replaced by one character, that character takes the 'e' and the
                // mark is left out.
                kept_from_ = cur_;
            }
        }
    }

    // One old character that stays as it is.
    void keep_char(std::string_view c) {
        // Before the first rule nothing has been replaced, so the cursor matches the caller's
        // position and moving it is enough. Later it may lag behind after a deletion, so the
        // character has to go through consume().
        if (!rewrite_) {
            cur_ += c.size();
            any_ = true;
            return;
        }
        consume(c);
        any_ = true;
    }

    void finish() {
        // Without a rewrite no rule applied, and the text stays untouched.
        if (!rewrite_) return;
        flush();
        rewrite_->commit();
    }

private:
    void start_rewrite() {
        if (rewrite_) return;
        rewrite_.emplace(text_);
        // Everything before the cursor stayed as it was, so the first flush hands over the text
        // from its start in one keep.
        kept_from_ = 0;
    }
    void flush() {
        // Hands the pending unchanged run to the rewrite. It has to come before each insert or
        // replace, because the rewrite is filled from left to right; the run may be empty.
        rewrite_->keep(kept_from_, cur_);
        kept_from_ = cur_;
    }
    void skip() {
        if (cur_ < s_.size()) cur_ += utf8_length_at(s_, cur_);
    }
    // The next old character becomes `c`.
    void consume(std::string_view c) {
        if (cur_ >= s_.size()) {
            flush();
            rewrite_->insert(s_.size(), c);
            return;
        }
        const std::size_t length = utf8_length_at(s_, cur_);
        // Compares with the old character at the cursor, which after a deletion need not be the
        // one the caller means. Equal bytes only extend the kept run, so long unchanged stretches
        // cost one keep.
        if (s_.compare(cur_, length, c) == 0 && kept_from_ <= cur_) {
            cur_ += length;  // the same bytes: part of the kept run
            return;
        }
        flush();
        rewrite_->replace(cur_, cur_ + length, c);
        cur_ += length;
        kept_from_ = cur_;
    }

    NormalizedString& text_;
    const std::string& s_;
    std::optional<NormalizedString::Rewrite> rewrite_;
    std::size_t cur_ = 0;        // the next old character to consume
    std::size_t kept_from_ = 0;  // start of the run kept unchanged, up to cur_
    bool any_ = false;           // whether any new character was written
};

}  // namespace

void PrecompiledStep::apply(NormalizedString& text) const {
    if (!charsmap || charsmap->empty() || text.empty()) return;
    const std::string& s = text.text();
    HfTransform transform(text);
    std::size_t pos = 0;
    utf8proc_int32_t state = 0;
    while (pos < s.size()) {
        // An ASCII character that starts no rule and is followed by ASCII (or nothing) is a
        // cluster of its own (CR LF aside) that stays.
        const auto lead = static_cast<unsigned char>(s[pos]);
        // The rule test looks at the single byte because only rules within the cluster count here;
        // a rule for two ASCII bytes could not apply to it. A non-ASCII successor is left to the
        // full path, since it may be a combining mark that joins this character.
        if (lead < 0x80 && lead != '\r' && charsmap->ascii_alone_stays(lead) &&
            (pos + 1 == s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80)) {
            transform.keep_char(std::string_view(s).substr(pos, 1));
            ++pos;
            continue;
        }
        // The extended grapheme cluster at pos; an invalid byte is one of its own.
        const Utf8Char first = decode_utf8(s, pos);
        // A character that starts no rule, of break class Other, followed by another such
        // (or ASCII, or nothing) is a cluster of its own that stays.
        if (lead >= 0x80 && first.code_point != kInvalidUtf8) {
            const std::string_view c = std::string_view(s).substr(pos, first.length);
            const PrecompiledCharsmap::CharFacts facts = charsmap->facts(first.code_point, c);
            if (facts.no_rule && facts.plain_break) {
                const std::size_t next = pos + first.length;
                bool alone = next == s.size() || static_cast<unsigned char>(s[next]) < 0x80;
                if (!alone) {
                    const Utf8Char after = decode_utf8(s, next);
                    // Only the break class of the following character matters: a rule of its own
                    // cannot reach back into this cluster. An invalid byte ends the cluster too.
                    alone = after.code_point == kInvalidUtf8 ||
                            charsmap->facts(after.code_point, std::string_view(s).substr(next, after.length)).plain_break;
                }
                if (alone) {
                    transform.keep_char(c);
                    pos = next;
                    continue;
                }
            }
        }
        std::size_t end = pos + first.length;
        std::size_t chars = 1;
        if (first.code_point != kInvalidUtf8) {
            utf8proc_int32_t previous = static_cast<utf8proc_int32_t>(first.code_point);
            while (end < s.size()) {
                const Utf8Char next = decode_utf8(s, end);
                if (next.code_point == kInvalidUtf8) break;
                // state carries what the break rules must remember beyond the last two characters,
                // such as how flag letters pair up. One value therefore serves the whole cluster.
                if (utf8proc_grapheme_break_stateful(previous, static_cast<utf8proc_int32_t>(next.code_point), &state)) break;
                previous = static_cast<utf8proc_int32_t>(next.code_point);
                end += next.length;
                ++chars;
            }
        }
        // The next cluster starts without memory of this one. The quick paths above never touch
        // state, so it is 0 whenever a cluster begins.
        state = 0;
        const std::string_view cluster = std::string_view(s).substr(pos, end - pos);
        // A rule for the cluster would start with its first character.
        const bool first_has_rule =
            first.code_point == kInvalidUtf8 || lead < 0x80 || !charsmap->facts(first.code_point, cluster.substr(0, first.length)).no_rule;
        // Only clusters of at most 5 bytes are looked up as a whole. The rule found may cover just
        // the first bytes, yet its replacement stands for all `chars` characters: 'e' with a
        // combining acute is 3 bytes, and a rule for 'e' alone replaces both characters.
        if (cluster.size() < 6 && first_has_rule) {
            const PrecompiledCharsmap::Rule rule = charsmap->shortest_rule(cluster);
            if (rule.length > 0) {
                transform.replace(chars, rule.replacement);
                pos = end;
                continue;
            }
        }
        // No rule for the whole cluster: each character is looked up alone, so a rule that spans
        // several of them is not found here.
        for (std::size_t i = pos; i < end;) {
            const Utf8Char decoded = decode_utf8(s, i);
            const std::size_t length = decoded.length;
            const std::string_view c = std::string_view(s).substr(i, length);
            if (decoded.code_point != kInvalidUtf8 && decoded.code_point >= 0x80 &&
                charsmap->facts(decoded.code_point, c).no_rule) {
                transform.keep_char(c);
                i += length;
                continue;
            }
            const PrecompiledCharsmap::Rule rule = charsmap->shortest_rule(c);
            if (rule.length > 0) {
                transform.replace(1, rule.replacement);
            } else {
                transform.keep_char(c);
            }
            i += length;
        }
        pos = end;
    }
    transform.finish();
}

SentencePieceStep::SentencePieceStep(std::shared_ptr<const PrecompiledCharsmap> charsmap,
                                     SentencePieceNormalizerOptions options, const std::vector<std::string>& user_defined)
    : charsmap_(std::move(charsmap)), options_(options) {
    // user_defined_ stays null without pieces, which run() reads as "no piece claims this byte".
    if (user_defined.empty()) return;
    std::vector<std::pair<std::string_view, int32_t>> keys;
    // The 0 is a filler: run() uses only the lengths of the matches.
    for (const std::string& piece : user_defined) keys.emplace_back(piece, 0);
    user_defined_ = std::make_shared<const PieceTrie>(std::move(keys));
}

// Appends the normalised text to out and describes it in segments, ordered by position in both
// texts. A segment's output ends where the next one begins. Equal start and end mark inserted
// text, kept means the same bytes as in the source, and spaces marks a run of single spaces each
// escaped to the symbol. Source bytes that no segment covers are dropped. Callers pass out and
// segments empty.
void SentencePieceStep::run(std::string_view text, std::string& out, std::vector<Segment>& segments) const {
    const std::size_t n = text.size();
    check_size(n);
    const auto segment = [](std::size_t out_begin, std::size_t start, std::size_t end, bool kept) {
        return Segment{static_cast<uint32_t>(out_begin), static_cast<uint32_t>(start), static_cast<uint32_t>(end), kept, false};
    };
    const auto step_at = [&](std::size_t pos) -> PrecompiledCharsmap::Step {
        const std::string_view rest = text.substr(pos);
        if (user_defined_) {
            std::size_t longest = 0;
            // The last length reported wins, so this relies on the prefixes arriving from shortest
            // to longest. A user-defined piece goes before the charsmap and is returned as it
            // stands.
            user_defined_->for_each_prefix(rest.data(), rest.size(), [&](std::size_t length, int32_t) { longest = length; });
            if (longest > 0) return {longest, rest.substr(0, longest)};
        }
        if (charsmap_) return charsmap_->sentencepiece_step(rest);
        const Utf8Char c = decode_utf8(rest, 0);
        if (c.code_point == kInvalidUtf8) return {1, kReplacement};
        return {c.length, rest.substr(0, c.length)};
    };
    const std::string_view space = options_.escape_whitespaces ? kSpaceSymbol : std::string_view(" ");

    std::size_t pos = 0;
    if (options_.remove_extra_whitespaces) {
        while (pos < n) {
            const PrecompiledCharsmap::Step step = step_at(pos);
            // Tests the normalised form, so a character that a rule maps to a space is skipped as
            // well. A rule that deletes ends the loop, because its replacement is empty.
            if (step.replacement != " ") break;
            pos += step.consumed;
        }
    }
    // An empty text, or one of spaces that were all skipped, gives no output, not even the dummy
    // prefix.
    if (pos == n) return;
    out.reserve(n + n / 2 + 8);
    if (!options_.treat_whitespace_as_suffix && options_.add_dummy_prefix) {
        // start == end tells apply() to insert the prefix without consuming anything. It sits at
        // pos, after the spaces that were skipped.
        segments.push_back(segment(out.size(), pos, pos, false));
        out += space;
    }
    // Starting as if after a space also strips spaces at the front of the first replacement: a
    // rule giving " a" at the start of the text writes just "a". Without space removal this stays
    // false throughout.
    bool previous_space = options_.remove_extra_whitespaces;
    // ASCII bytes (the space aside) that no user-defined piece starts with; whether one
    // stays as it is also depends on the byte after it (the charsmap's rules).
    bool ascii[128] = {};
    for (int byte = 0; byte < 128; ++byte) {
        ascii[byte] = byte != ' ' && (!user_defined_ || !user_defined_->starts_with(static_cast<unsigned char>(byte)));
    }
    const auto stays = [&](std::size_t at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80 || !ascii[byte]) return false;
        if (!charsmap_) return true;
        if (at + 1 == n) return charsmap_->ascii_alone_stays(byte);
        const auto next = static_cast<unsigned char>(text[at + 1]);
        // The pair table covers ASCII only. Before a non-ASCII byte a rule may span both
        // characters, so the full lookup decides.
        return next < 0x80 && charsmap_->ascii_stays(byte, next);
    };
    const bool space_unclaimed = !user_defined_ || !user_defined_->starts_with(static_cast<unsigned char>(' '));
    const auto stays_space = [&](std::size_t at) {
        if (text[at] != ' ' || !space_unclaimed) return false;
        if (!charsmap_) return true;
        if (at + 1 == n) return charsmap_->ascii_alone_stays(' ');
        const auto next = static_cast<unsigned char>(text[at + 1]);
        return next < 0x80 && charsmap_->ascii_stays(' ', next);
    };
    while (pos < n) {
        if (stays(pos)) {
            std::size_t end = pos + 1;
            while (end < n && stays(end)) ++end;
            // Extends the last segment only when it was kept and ends exactly here. After a
            // dropped or rewritten stretch one of the two fails, and a new segment starts.
            if (!segments.empty() && segments.back().kept && segments.back().end == pos) {
                segments.back().end = static_cast<uint32_t>(end);
            } else {
                segments.push_back(segment(out.size(), pos, end, true));
            }
            out.append(text, pos, end - pos);
            pos = end;
            previous_space = false;
            continue;
        }
        // A character that no rule and no user-defined piece starts with is itself.
        if (charsmap_ && static_cast<unsigned char>(text[pos]) >= 0x80 &&
            (!user_defined_ || !user_defined_->starts_with(static_cast<unsigned char>(text[pos])))) {
            const Utf8Char c = decode_utf8(text, pos);
            if (c.code_point != kInvalidUtf8 && charsmap_->facts(c.code_point, text.substr(pos, c.length)).no_rule) {
                if (!segments.empty() && segments.back().kept && segments.back().end == pos) {
                    segments.back().end = static_cast<uint32_t>(pos + c.length);
                } else {
                    segments.push_back(segment(out.size(), pos, pos + c.length, true));
                }
                out.append(text, pos, c.length);
                pos += c.length;
                previous_space = false;
                continue;
            }
        }
        // A space that no rule covers is itself, without walking the rules.
        const PrecompiledCharsmap::Step step = stays_space(pos) ? PrecompiledCharsmap::Step{1, " "} : step_at(pos);
        std::string_view piece = step.replacement;
        while (previous_space && !piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        if (!piece.empty()) {
            const std::size_t begin = out.size();
            // Compares what is left of the piece after stripping with the source bytes. Escaping a
            // space below changes the bytes and clears the flag.
            bool kept = piece.size() == step.consumed && text.compare(pos, step.consumed, piece) == 0;
            for (const char c : piece) {
                if (options_.escape_whitespaces && c == ' ') {
                    out += kSpaceSymbol;
                    kept = false;
                } else {
                    out += c;
                }
            }
            // Set only for one plain space that becomes one symbol, so that apply() can pair each
            // symbol with its own byte. A space inside a longer piece does not count.
            const bool escaped_space = options_.escape_whitespaces && step.consumed == 1 && text[pos] == ' ' && piece == " ";
            if (kept && !segments.empty() && segments.back().kept && segments.back().end == pos) {
                segments.back().end = static_cast<uint32_t>(pos + step.consumed);
            } else if (escaped_space && !segments.empty() && segments.back().spaces && segments.back().end == pos) {
                // Adjacent escaped spaces share a segment when extra spaces are not removed. "a
                // b" gives source ranges 0-1, 1-3 and 3-4, which begin at 0, 1 and 7 in the
                // output, as each symbol has 3 bytes.
                ++segments.back().end;
            } else {
                segments.push_back(segment(begin, pos, pos + step.consumed, kept));
                segments.back().spaces = escaped_space;
            }
            previous_space = piece.back() == ' ';
        }
        // Advances also when nothing was written; the consumed bytes then lie in no segment and
        // disappear in apply().
        pos += step.consumed;
        if (!options_.remove_extra_whitespaces) previous_space = false;
    }
    if (options_.remove_extra_whitespaces) {
        // Works on the finished output, whatever source produced the trailing spaces, and may
        // remove the dummy prefix too if nothing else is left.
        while (out.size() >= space.size() && std::string_view(out).substr(out.size() - space.size()) == space) {
            out.resize(out.size() - space.size());
        }
        while (!segments.empty() && segments.back().out_begin >= out.size()) segments.pop_back();
        // The last segment may have lost only its tail, so its source end has to follow. With
        // escaping off, "ab " is one kept segment 0-3; trimming leaves 2 bytes, and the end
        // becomes 0 + 2 / 1 = 2. A spaces segment counts 3 output bytes per source byte. Other
        // segments keep their range, since their output has no byte-by-byte match with the source.
        if (!segments.empty() && (segments.back().kept || segments.back().spaces)) {
            Segment& last = segments.back();
            const std::size_t unit = last.kept ? 1 : kSpaceSymbol.size();
            last.end = static_cast<uint32_t>(std::min<std::size_t>(last.end, last.start + (out.size() - last.out_begin) / unit));
        }
    }
    // Added after the trimming, which would otherwise take it away again.
    if (options_.treat_whitespace_as_suffix && options_.add_dummy_prefix) {
        segments.push_back(segment(out.size(), n, n, false));
        out += space;
    }
    // The output can outgrow the input, as an escaped space takes 3 bytes, so passing the check at
    // the top does not settle it.
    check_size(out.size());
}

void SentencePieceStep::apply(NormalizedString& text) const {
    std::string out;
    std::vector<Segment> segments;
    run(text.text(), out, segments);
    // One kept segment over the whole text means nothing changed, and no rewrite is needed.
    if (segments.size() == 1 && segments[0].kept && segments[0].start == 0 && segments[0].end == text.size()) return;
    NormalizedString::Rewrite rewrite(text);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        // The end of a segment's output is not stored; it follows from the next segment, or from
        // the end of out for the last.
        const std::size_t out_end = i + 1 < segments.size() ? segments[i + 1].out_begin : out.size();
        const std::string_view bytes = std::string_view(out).substr(segment.out_begin, out_end - segment.out_begin);
        // Has to be tested first: an inserted segment has no old bytes, so there is no range to
        // keep or replace.
        if (segment.start == segment.end) {
            rewrite.insert(segment.start, bytes);
        } else if (segment.kept) {
            rewrite.keep(segment.start, segment.end);
        } else if (segment.spaces) {
            // One replacement per space ties each symbol to its own space; replacing the run at
            // once would give all its symbols the range of the whole run.
            for (std::size_t at = segment.start; at < segment.end; ++at) rewrite.replace(at, at + 1, kSpaceSymbol);
        } else {
            rewrite.replace(segment.start, segment.end, bytes);
        }
    }
    rewrite.commit();
}

SentencePieceStep::Traced SentencePieceStep::trace(std::string_view text) const {
    Traced traced;
    // Trailing spaces that were trimmed lie in no segment, so the length of the source could not
    // be recovered from the segments.
    traced.original_size = text.size();
    run(text, traced.text, traced.segments);
    return traced;
}

std::string SentencePieceStep::apply_to(std::string_view text) const {
    std::string out;
    std::vector<Segment> segments;
    run(text, out, segments);
    return out;
}

}  // namespace vellum
