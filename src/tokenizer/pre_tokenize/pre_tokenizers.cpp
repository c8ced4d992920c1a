#include "tokenizer/pre_tokenize/pre_tokenizers.h"

#include <unicode/uscript.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "tokenizer/pre_tokenize/split_behavior.h"
#include "tokenizer/special/added_tokens.h"
#include "tokenizer/split/patterns.h"
#include "tokenizer/split/unicode_classes.h"
#include "tokenizer/utf8.h"
#include "tokenizer/wordpiece/bert_pre_tokenizer.h"

namespace vellum {

namespace {

bool is_space(char32_t cp) noexcept { return cp != kInvalidUtf8 && (unicode_class_bits(cp) & kWhiteSpace) != 0; }
bool is_numeric(char32_t cp) noexcept { return cp != kInvalidUtf8 && (unicode_class_bits(cp) & kNumber) != 0; }
bool is_punctuation(char32_t cp) noexcept { return cp != kInvalidUtf8 && is_bert_punctuation(cp); }

// The spans of `text` where each character that `test` accepts is a match of its own.
template <class Test>
void char_spans(std::string_view text, Test&& test, std::vector<MatchSpan>& spans) {
    spans.clear();
    uint32_t run = 0;  // start of the current stretch of non-matches
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_utf8(text, pos);
        const auto start = static_cast<uint32_t>(pos);
        pos += c.length;
        if (!test(c.code_point)) continue;
        if (start > run) spans.push_back({run, start, false});
        spans.push_back({start, static_cast<uint32_t>(pos), true});
        run = static_cast<uint32_t>(pos);
    }
    if (text.size() > run) spans.push_back({run, static_cast<uint32_t>(text.size()), false});
}

template <class Test>
void split_chars(PreTokenizedString& text, Test&& test, SplitBehavior behavior, bool invert = false) {
    std::vector<MatchSpan> spans;
    if (!text.byte_alphabet()) {
        text.split([&](std::string_view piece, std::size_t, auto&& emit) {
            char_spans(piece, test, spans);
            cut_by_behavior(spans, behavior, invert, emit);
        });
        return;
    }
    // After ByteLevel each byte is one character of the alphabet: test each once.
    std::array<bool, 256> accepts{};
    for (int b = 0; b < 256; ++b) {
        const std::string_view spelled = byte_level_char(static_cast<unsigned char>(b));
        accepts[b] = test(decode_utf8(spelled, 0).code_point);
    }
    text.split_bytes([&](std::string_view piece, std::size_t, auto&& emit) {
        spans.clear();
        uint32_t run = 0;
        for (uint32_t pos = 0; pos < piece.size(); ++pos) {
            if (!accepts[static_cast<unsigned char>(piece[pos])]) continue;
            if (pos > run) spans.push_back({run, pos, false});
            spans.push_back({pos, pos + 1, true});
            run = pos + 1;
        }
        if (piece.size() > run) spans.push_back({run, static_cast<uint32_t>(piece.size()), false});
        cut_by_behavior(spans, behavior, invert, emit);
    });
}

// Puts `prefix` before every piece without an id that `wanted(piece, piece start)` picks.
template <class Wanted>
void prepend_to_pieces(PreTokenizedString& text, std::string_view prefix, Wanted&& wanted) {
    text.rewrite_pieces([&](std::string_view piece, std::size_t, NormalizedString::Rewrite& rewrite, std::size_t at) {
        if (wanted(piece, at)) rewrite.insert(at, prefix);
        rewrite.keep(at, at + piece.size());
    });
}

// The pieces of a splitter, all of them matches; RegexSplit also tells the text between.
void splitter_spans(const Splitter& splitter, std::string_view piece, std::vector<MatchSpan>& spans) {
    spans.clear();
    const auto offset = [&](std::string_view part) { return static_cast<uint32_t>(part.data() - piece.data()); };
    if (const auto* regex = std::get_if<RegexSplit>(&splitter)) {
        regex->for_each_span(piece, [&](std::string_view part, bool match) {
            spans.push_back({offset(part), offset(part) + static_cast<uint32_t>(part.size()), match});
        });
        return;
    }
    std::visit(
        [&](const auto& rules) {
            rules.for_each_piece(piece, [&](std::string_view part) {
                spans.push_back({offset(part), offset(part) + static_cast<uint32_t>(part.size()), true});
            });
        },
        splitter);
}

void string_spans(std::string_view needle, std::string_view piece, std::vector<MatchSpan>& spans) {
    spans.clear();
    std::size_t done = 0;
    if (!needle.empty()) {
        for (std::size_t found = piece.find(needle); found != std::string_view::npos;
             found = piece.find(needle, done)) {
            if (found > done) spans.push_back({static_cast<uint32_t>(done), static_cast<uint32_t>(found), false});
            done = found + needle.size();
            spans.push_back({static_cast<uint32_t>(found), static_cast<uint32_t>(done), true});
        }
    }
    if (piece.size() > done) spans.push_back({static_cast<uint32_t>(done), static_cast<uint32_t>(piece.size()), false});
}

enum class WordClass { word, space, other };

WordClass word_class(std::string_view text, std::size_t pos, uint32_t* length) {
    const Utf8Char c = decode_utf8(text, pos);
    *length = c.length;
    if (is_word_char_at(text, pos)) return WordClass::word;
    if (is_space(c.code_point)) return WordClass::space;
    return WordClass::other;
}

// The script that UnicodeScripts cuts by: spaces belong to none (-1), and the Japanese
// kana and the prolonged sound mark count as Han.
int fixed_script(char32_t cp) {
    if (cp == ' ') return -1;
    if (cp == 0x30FC || cp == kInvalidUtf8) return cp == kInvalidUtf8 ? USCRIPT_UNKNOWN : USCRIPT_HAN;
    UErrorCode error = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &error);
    if (U_FAILURE(error)) return USCRIPT_UNKNOWN;
    if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) return USCRIPT_HAN;
    return script;
}

}  // namespace

void ByteLevelPre::apply(PreTokenizedString& text) const {
    if (add_prefix_space) {
        prepend_to_pieces(text, " ", [](std::string_view piece, std::size_t) { return piece.front() != ' '; });
    }
    if (use_regex) split_gpt2(text);
    text.use_byte_alphabet();
}

void ByteLevelPre::split_gpt2(PreTokenizedString& text) {
    static const Splitter gpt2 = [] {
        std::optional<Splitter> preset = preset_splitter("gpt2");
        return std::move(*preset);
    }();
    const auto& rules = std::get<Gpt2Rules>(gpt2);
    text.split([&](std::string_view piece, std::size_t, auto&& emit) {
        rules.for_each_piece(piece, [&](std::string_view part) {
            const auto start = static_cast<uint32_t>(part.data() - piece.data());
            emit(SubPiece{start, start + static_cast<uint32_t>(part.size())});
        });
    });
}

void SplitPre::apply(PreTokenizedString& text) const {
    std::vector<MatchSpan> spans;
    text.split([&](std::string_view piece, std::size_t, auto&& emit) {
        if (const auto* literal = std::get_if<std::string>(&pattern)) {
            string_spans(*literal, piece, spans);
        } else {
            splitter_spans(std::get<Splitter>(pattern), piece, spans);
        }
        cut_by_behavior(spans, behavior, invert, emit);
    });
}

void DigitsPre::apply(PreTokenizedString& text) const {
    split_chars(text, is_numeric, individual_digits ? SplitBehavior::isolated : SplitBehavior::contiguous);
}

void PunctuationPre::apply(PreTokenizedString& text) const { split_chars(text, is_punctuation, behavior); }

void WhitespacePre::apply(PreTokenizedString& text) const {
    // The pieces of \w+|[^\w\s]+: runs of word characters and runs of the rest, spaces dropped.
    text.split([&](std::string_view piece, std::size_t, auto&& emit) {
        std::size_t run_start = 0;
        std::optional<WordClass> run;
        for (std::size_t pos = 0; pos < piece.size();) {
            uint32_t length = 0;
            const WordClass now = word_class(piece, pos, &length);
            if (run != now) {
                if (run && *run != WordClass::space) {
                    emit(SubPiece{static_cast<uint32_t>(run_start), static_cast<uint32_t>(pos)});
                }
                run = now;
                run_start = pos;
            }
            pos += length;
        }
        if (run && *run != WordClass::space) {
            emit(SubPiece{static_cast<uint32_t>(run_start), static_cast<uint32_t>(piece.size())});
        }
    });
}

void WhitespaceSplitPre::apply(PreTokenizedString& text) const { split_chars(text, is_space, SplitBehavior::removed); }

void MetaspacePre::apply(PreTokenizedString& text) const {
    const std::string_view rep = replacement;
    text.rewrite_pieces([&](std::string_view piece, std::size_t, NormalizedString::Rewrite& rewrite, std::size_t at) {
        bool prepend = false;
        if (prepend_scheme != Scheme::never && !(piece.front() == ' ' || piece.substr(0, rep.size()) == rep)) {
            prepend = prepend_scheme == Scheme::always || text.normalized().original_range(at, at + 1).start == 0;
        }
        if (prepend) rewrite.insert(at, rep);
        std::size_t kept = at;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (piece[i] != ' ') continue;
            rewrite.keep(kept, at + i);
            rewrite.replace(at + i, at + i + 1, rep);
            kept = at + i + 1;
        }
        rewrite.keep(kept, at + piece.size());
    });
    if (!split || rep.empty()) return;
    std::vector<MatchSpan> spans;
    text.split([&](std::string_view piece, std::size_t, auto&& emit) {
        string_spans(rep, piece, spans);
        cut_by_behavior(spans, SplitBehavior::merged_with_next, false, emit);
    });
}

void BertPre::apply(PreTokenizedString& text) const {
    // Whitespace removed, then each punctuation character isolated, in one pass: a word
    // ends at either, and a punctuation character is a piece of its own.
    enum : uint8_t { kOther, kSpace, kPunctuation };
    static const std::array<uint8_t, 128> ascii = [] {
        std::array<uint8_t, 128> classes{};
        for (char32_t c = 0; c < 128; ++c) classes[c] = is_space(c) ? kSpace : is_punctuation(c) ? kPunctuation : kOther;
        return classes;
    }();
    text.split([&](std::string_view piece, std::size_t, auto&& emit) {
        uint32_t word = 0;  // start of the current word
        for (std::size_t pos = 0; pos < piece.size();) {
            const auto byte = static_cast<unsigned char>(piece[pos]);
            uint8_t kind;
            uint32_t length = 1;
            if (byte < 0x80) {
                kind = ascii[byte];
            } else {
                const Utf8Char c = decode_utf8(piece, pos);
                length = c.length;
                kind = is_space(c.code_point) ? kSpace : is_punctuation(c.code_point) ? kPunctuation : kOther;
            }
            const auto at = static_cast<uint32_t>(pos);
            pos += length;
            if (kind == kOther) continue;
            if (at > word) emit(SubPiece{word, at});
            if (kind == kPunctuation) emit(SubPiece{at, at + length});
            word = static_cast<uint32_t>(pos);
        }
        if (piece.size() > word) emit(SubPiece{word, static_cast<uint32_t>(piece.size())});
    });
}

void CharDelimiterPre::apply(PreTokenizedString& text) const {
    std::vector<MatchSpan> spans;
    text.split([&](std::string_view piece, std::size_t, auto&& emit) {
        string_spans(delimiter, piece, spans);
        cut_by_behavior(spans, SplitBehavior::removed, false, emit);
    });
}

void UnicodeScriptsPre::apply(PreTokenizedString& text) const {
    text.split([&](std::string_view piece, std::size_t, auto&& emit) {
        std::vector<uint32_t> cuts;
        std::optional<int> last;
        for (std::size_t pos = 0; pos < piece.size();) {
            const Utf8Char c = decode_utf8(piece, pos);
            const int script = fixed_script(c.code_point);
            // As HF has it: leading spaces, before any script is seen, are left out.
            if (script != -1 && last != script) cuts.push_back(static_cast<uint32_t>(pos));
            if (script != -1) last = script;
            pos += c.length;
        }
        cuts.push_back(static_cast<uint32_t>(piece.size()));
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k) emit(SubPiece{cuts[k], cuts[k + 1]});
    });
}

}  // namespace vellum
