#include "tokenizer/post_process/post_processor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

constexpr int32_t kNone = -1;

// Unicode White_Space, which Rust's char::is_whitespace tests.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// U+0120, the byte-level alphabet's space.
constexpr char32_t kByteLevelSpace = 0x120;

bool is_space(char32_t c) noexcept { return c == kByteLevelSpace || is_white_space(c); }

// Bytes of the original text a space character of a token stands for.
std::size_t original_bytes(char32_t c, uint32_t length) noexcept { return c == kByteLevelSpace ? 1 : length; }

void set_sequence(Encoding& encoding, int32_t sequence) {
    encoding.sequence_ids.assign(encoding.size(), sequence);
    for (Encoding& window : encoding.overflowing) window.sequence_ids.assign(window.size(), sequence);
}

void set_type_ids(Encoding& encoding, uint32_t type_id) { encoding.type_ids.assign(encoding.size(), type_id); }

Encoding special_encoding(const std::vector<int32_t>& ids, const std::vector<std::string>& tokens, uint32_t type_id) {
    Encoding encoding;
    const std::size_t n = ids.size();
    encoding.ids = ids;
    encoding.tokens = tokens;
    encoding.offsets.assign(n, TokenOffsets{});
    encoding.type_ids.assign(n, type_id);
    encoding.special_tokens_mask.assign(n, 1);
    encoding.attention_mask.assign(n, 1);
    encoding.word_ids.assign(n, kNone);
    encoding.sequence_ids.assign(n, kNone);
    return encoding;
}

Encoding special_encoding(const SpecialTokenId& token, uint32_t type_id) {
    return special_encoding({token.id}, {token.token}, type_id);
}

// `before`, the sequence and `after`, the sequence's own tokens with special-token mask
// 0 and, when `zero_type_ids`, type id 0.
Encoding wrap(const Encoding& content, const SpecialTokenId* before, const SpecialTokenId* after, uint32_t special_type,
              bool zero_type_ids) {
    Encoding body = content;
    body.overflowing.clear();
    body.special_tokens_mask.assign(body.size(), 0);
    body.attention_mask.assign(body.size(), 1);
    if (zero_type_ids) set_type_ids(body, 0);
    Encoding wrapped;
    if (before != nullptr) wrapped = special_encoding(*before, special_type);
    merge_encodings(wrapped, std::move(body));
    if (after != nullptr) merge_encodings(wrapped, special_encoding(*after, special_type));
    return wrapped;
}

// wrap() for an encoding and each of its windows, the windows' type ids zeroed when
// `zero_window_type_ids`.
Encoding wrap_with_windows(const Encoding& content, const SpecialTokenId* before, const SpecialTokenId* after,
                           uint32_t special_type, bool zero_type_ids, bool zero_window_type_ids) {
    Encoding wrapped = wrap(content, before, after, special_type, zero_type_ids);
    for (const Encoding& window : content.overflowing) {
        wrapped.overflowing.push_back(wrap(window, before, after, special_type, zero_window_type_ids));
    }
    return wrapped;
}

// Appends one per-token field: kept only while both encodings carry it for every token.
template <class T>
void append_field(std::vector<T>& into, std::vector<T>&& more, std::size_t into_size, std::size_t more_size) {
    if (into.size() == into_size && more.size() == more_size) {
        into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    } else {
        into.clear();
    }
}

void trim_one(Encoding& encoding, bool add_prefix_space) {
    if (encoding.tokens.size() != encoding.size() || encoding.offsets.size() != encoding.size()) return;
    for (std::size_t i = 0; i < encoding.size(); ++i) {
        const std::string& token = encoding.tokens[i];
        TokenOffsets& offsets = encoding.offsets[i];
        std::size_t leading = 0;
        std::size_t leading_bytes = 0;
        std::size_t position = 0;
        while (position < token.size()) {
            const Utf8Char c = decode_utf8(token, position);
            if (!is_space(c.code_point)) break;
            ++leading;
            leading_bytes += original_bytes(c.code_point, c.length);
            position += c.length;
        }
        std::size_t trailing = 0;
        std::size_t trailing_bytes = 0;
        std::size_t end = token.size();
        while (end > 0) {
            std::size_t start = end - 1;
            while (start > 0 && (static_cast<unsigned char>(token[start]) & 0xC0) == 0x80 && end - start < 4) --start;
            const Utf8Char c = decode_utf8(token, start);
            if (c.length != end - start || !is_space(c.code_point)) break;
            ++trailing;
            trailing_bytes += original_bytes(c.code_point, c.length);
            end = start;
        }
        if (leading > 0) {
            const bool is_first = i == 0 || offsets.start == 0;
            // The one space the pre-tokenizer added stays on a first token.
            if (is_first && add_prefix_space && leading == 1) leading_bytes = 0;
            offsets.start = static_cast<uint32_t>(std::min<std::size_t>(offsets.start + leading_bytes, offsets.end));
        }
        if (trailing > 0 && offsets.end >= trailing_bytes) {
            offsets.end = static_cast<uint32_t>(std::max<std::size_t>(offsets.end - trailing_bytes, offsets.start));
        }
    }
}

}  // namespace

void trim_offsets(Encoding& encoding, bool add_prefix_space) {
    trim_one(encoding, add_prefix_space);
    for (Encoding& window : encoding.overflowing) trim_one(window, add_prefix_space);
}

void merge_encodings(Encoding& into, Encoding more) {
    // A window is moved, not copied, where nothing reads it after: a truncated text has
    // thousands of windows, each copied once per template piece otherwise.
    std::vector<Encoding> windows;
    windows.reserve(into.overflowing.size() * (1 + more.overflowing.size()) + more.overflowing.size());
    const bool more_windows = !more.overflowing.empty();
    for (Encoding& own : into.overflowing) {
        // With windows of `more`, `own` is read again below, and as part of `into` last.
        Encoding joined = more_windows ? own : std::move(own);
        merge_encodings(joined, more);
        windows.push_back(std::move(joined));
        for (const Encoding& other : more.overflowing) {
            Encoding both = own;
            merge_encodings(both, other);
            windows.push_back(std::move(both));
        }
    }
    for (Encoding& other : more.overflowing) {
        Encoding joined = into;
        merge_encodings(joined, std::move(other));
        windows.push_back(std::move(joined));
    }
    const std::size_t into_size = into.size();
    const std::size_t more_size = more.size();
    append_field(into.tokens, std::move(more.tokens), into_size, more_size);
    append_field(into.offsets, std::move(more.offsets), into_size, more_size);
    append_field(into.type_ids, std::move(more.type_ids), into_size, more_size);
    append_field(into.special_tokens_mask, std::move(more.special_tokens_mask), into_size, more_size);
    append_field(into.attention_mask, std::move(more.attention_mask), into_size, more_size);
    append_field(into.word_ids, std::move(more.word_ids), into_size, more_size);
    append_field(into.sequence_ids, std::move(more.sequence_ids), into_size, more_size);
    into.ids.insert(into.ids.end(), more.ids.begin(), more.ids.end());
    into.overflowing = std::move(windows);
}

Encoding merge_all(std::vector<Encoding> encodings) {
    Encoding merged;
    bool first = true;
    for (Encoding& encoding : encodings) {
        if (first && encoding.overflowing.empty()) {
            merged = std::move(encoding);  // what joining it onto nothing gives
        } else {
            merge_encodings(merged, std::move(encoding));
        }
        first = false;
    }
    return merged;
}

TemplateProcessing::TemplateProcessing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                                       std::map<std::string, TemplateSpecialToken> special_tokens)
    : single_(std::move(single)), pair_(std::move(pair)), special_tokens_(std::move(special_tokens)) {
    const auto count = [&](const std::vector<TemplatePiece>& pieces) {
        std::size_t added = 0;
        for (const TemplatePiece& piece : pieces) {
            if (piece.kind != TemplatePiece::Kind::special) continue;
            const auto found = special_tokens_.find(piece.special);
            if (found == special_tokens_.end()) {
                throw std::invalid_argument("tokenizer.json: post_processor names the special token " +
                                            text_for_message(piece.special) + ", which its special_tokens lack");
            }
            added += found->second.ids.size();
        }
        return added;
    };
    added_single_ = count(single_);
    added_pair_ = count(pair_);
    const auto times = [](const std::vector<TemplatePiece>& pieces, TemplatePiece::Kind kind) {
        return std::count_if(pieces.begin(), pieces.end(), [&](const TemplatePiece& piece) { return piece.kind == kind; });
    };
    single_keeps_once_ = times(single_, TemplatePiece::Kind::sequence_a) == 1 &&
                         times(single_, TemplatePiece::Kind::sequence_b) == 0;
    pair_keeps_once_ = times(pair_, TemplatePiece::Kind::sequence_a) == 1 &&
                       times(pair_, TemplatePiece::Kind::sequence_b) == 1;
}

void TemplateProcessing::process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const {
    const std::vector<TemplatePiece>& pieces = encodings.size() == 2 ? pair_ : single_;
    std::vector<Encoding> out;
    out.reserve(pieces.size());
    // A sequence is moved into its last place in the template, copied into the others.
    std::size_t last_use[2] = {pieces.size(), pieces.size()};
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (pieces[k].kind != TemplatePiece::Kind::special) {
            last_use[pieces[k].kind == TemplatePiece::Kind::sequence_b ? 1 : 0] = k;
        }
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const TemplatePiece& piece = pieces[k];
        if (piece.kind == TemplatePiece::Kind::special) {
            if (!add_special_tokens) continue;
            const TemplateSpecialToken& token = special_tokens_.at(piece.special);
            out.push_back(special_encoding(token.ids, token.tokens, piece.type_id));
            continue;
        }
        const std::size_t index = piece.kind == TemplatePiece::Kind::sequence_b ? 1 : 0;
        if (index >= encodings.size()) continue;  // $B in the single template: no such sequence
        Encoding& encoding = encodings[index];
        set_type_ids(encoding, piece.type_id);
        if (k == last_use[index]) {
            out.push_back(std::move(encoding));
        } else {
            out.push_back(encoding);
        }
    }
    encodings = std::move(out);
}

void BertProcessing::process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const {
    if (!add_special_tokens) return;
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        encodings[i] = i == 0 ? wrap_with_windows(encodings[i], &cls, &sep, 0, false, false)
                              : wrap_with_windows(encodings[i], nullptr, &sep, 1, false, false);
    }
}

void RobertaProcessing::process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const {
    if (trim_offsets) {
        for (Encoding& encoding : encodings) vellum::trim_offsets(encoding, add_prefix_space);
    }
    for (Encoding& encoding : encodings) set_type_ids(encoding, 0);
    if (!add_special_tokens) return;
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        encodings[i] = wrap_with_windows(encodings[i], i == 0 ? &cls : &sep, &sep, 0, true, true);
    }
}

void ByteLevelProcessing::process_encodings(std::vector<Encoding>& encodings, bool) const {
    if (!trim_offsets) return;
    for (Encoding& encoding : encodings) vellum::trim_offsets(encoding, add_prefix_space);
}

bool SequenceProcessing::keeps_sequences_once(bool is_pair) const noexcept {
    for (const PostProcessor& processor : processors) {
        if (!std::visit([&](const auto& p) { return p.keeps_sequences_once(is_pair); }, processor)) return false;
    }
    return true;
}

std::size_t SequenceProcessing::added_tokens(bool is_pair) const noexcept {
    std::size_t added = 0;
    for (const PostProcessor& processor : processors) {
        added += std::visit([&](const auto& p) { return p.added_tokens(is_pair); }, processor);
    }
    return added;
}

void SequenceProcessing::process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const {
    for (const PostProcessor& processor : processors) {
        std::visit([&](const auto& p) { p.process_encodings(encodings, add_special_tokens); }, processor);
    }
}

std::vector<Encoding> mark_sequences(Encoding first, std::optional<Encoding> second) {
    std::vector<Encoding> encodings;
    encodings.push_back(std::move(first));
    if (second) encodings.push_back(std::move(*second));
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        set_sequence(encodings[i], static_cast<int32_t>(i));
        set_type_ids(encodings[i], static_cast<uint32_t>(i));
        for (Encoding& window : encodings[i].overflowing) set_type_ids(window, static_cast<uint32_t>(i));
    }
    return encodings;
}

}  // namespace vellum
