#pragma once
// The split rules of tiktoken's o200k_base encoding, seven alternatives joined by |:
//
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   \p{N}{1,3}
//    ?[^\s\p{L}\p{N}]+[\r\n/]*
//   \s*[\r\n]+
//   \s+(?!\S)
//   \s+
//
// with the Rust regex crate's meaning: alternatives tried in order (leftmost-first)
// with backtracking, \s is Unicode White_Space, \p{..} the Unicode 16.0 general
// categories, (?i:..) simple case folding (so 'ſ, with U+017F, is a contraction like
// 's). Invalid UTF-8 bytes count as punctuation (split_chars.h).
//
// Lm, Lo and marks are in both the "upper" and the "lower" class, so the first
// alternative's backtracking comes down to: the upper run, then the lower run when a
// lowercase letter follows it, or else the run up to its last Lm/Lo/mark. The leading
// character is optional without being possessive: a mark may lead a word or start one.
//
// Every position starts a piece, so the pieces cover the text exactly. The scan is
// linear (each character is looked at a bounded number of times), with no recursion and
// no allocation. It is defined inline so that it compiles into the encode loop. With
// AVX2, ASCII text goes 64 bytes at a time (ascii_blocks.h): block_starts finds every
// piece start of a window from its class masks, and piece_end takes what a window leaves.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/split/ascii_blocks.h"
#include "tokenizer/split/cl100k_rules.h"
#include "tokenizer/split/split_chars.h"

namespace vellum {

struct O200kRules {
    template <class Visit>
    void for_each_piece(std::string_view text, Visit&& visit) const {
#if defined(__AVX2__)
        split_detail::for_each_cut_in_blocks<&O200kRules::piece_end, &O200kRules::block_starts>(text, visit);
#else
        split_detail::for_each_cut<&O200kRules::piece_end>(text, visit);
#endif
    }

    // End of the piece that starts at `pos`; requires pos < text.size().
    static std::size_t piece_end(std::string_view text, std::size_t pos) noexcept;

    // The piece starts of the 64 bytes at `pos`, a piece start, as ascii_blocks.h states.
    static uint64_t block_starts(std::string_view text, std::size_t pos,
                                 const split_detail::BlockMasks& masks) noexcept;
};

namespace split_detail {

inline constexpr uint8_t kUpperClass = kLu | kLt | kLm | kLo | kMark;
inline constexpr uint8_t kLowerClass = kLl | kLm | kLo | kMark;
inline constexpr uint8_t kBothClasses = kLm | kLo | kMark;
inline constexpr std::size_t kNoMatch = 0;

// End of upper* lower+ at q, or kNoMatch.
inline std::size_t upper_lower_end(std::string_view text, std::size_t q) noexcept {
    std::size_t pos = q;
    std::size_t after_shared = kNoMatch;
    while (pos < text.size()) {
        const CharClass c = char_at(text, pos);
        if (!(c.bits & kUpperClass)) {
            if (c.bits & kLl) return run_end<kLowerClass>(text, pos + c.length);
            break;
        }
        pos += c.length;
        if (c.bits & kBothClasses) after_shared = pos;
    }
    // No lowercase letter after the upper run: its last Lm/Lo/mark is the lower part.
    return after_shared;
}

// End of upper+ lower* at q, or kNoMatch.
inline std::size_t upper_then_lower_end(std::string_view text, std::size_t q) noexcept {
    const std::size_t upper = run_end<kUpperClass>(text, q);
    if (upper == q) return kNoMatch;
    return run_end<kLowerClass>(text, upper);
}

inline std::size_t with_contraction(std::string_view text, std::size_t end) noexcept {
    if (end < text.size() && text[end] == '\'') return end + folded_contraction_length(text, end);
    return end;
}

}  // namespace split_detail

namespace split_detail {

inline constexpr std::size_t kUndecided = ~std::size_t{0};

// The word alternatives where the word's first letter, at q, is an ASCII letter: an
// ASCII upper run can hold no Lm/Lo/mark, so upper* lower+ needs a lowercase letter right
// after it, and failing that upper+ lower* is the upper run alone. Only when that run
// meets a byte from 0x80 up (which may extend it) is the choice left to the full scan:
// kUndecided.
inline std::size_t ascii_word_end(std::string_view text, std::size_t q) noexcept {
    const std::size_t n = text.size();
    std::size_t e = q;
    while (e < n && static_cast<unsigned char>(text[e] - 'A') < 26) ++e;
    if (e == n) return e;  // an upper run (q holds a letter, and no lowercase one)
    const auto next = static_cast<unsigned char>(text[e]);
    if (next >= 0x80) return kUndecided;
    if (kAsciiBits[next] & kLl) return with_contraction(text, run_end<kLowerClass>(text, e + 1));
    return with_contraction(text, e);  // e > q: the letter at q was uppercase
}

}  // namespace split_detail

// Flattened: every helper, the UTF-8 decoder too, is compiled into the one copy that the
// encode loops call, whichever file the linker takes it from.
[[gnu::flatten]] inline std::size_t O200kRules::piece_end(std::string_view text, std::size_t pos) noexcept {
    using namespace split_detail;
    const std::size_t n = text.size();
    const char lead = text[pos];
    const CharClass first = char_at(text, pos);
    const std::size_t after = pos + first.length;
    // ASCII first: most pieces of most text start with an ASCII letter, or one ASCII
    // character before it, and that settles the word alternatives without decoding.
    bool words_fail = false;
    if (static_cast<unsigned char>(lead) < 0x80) {
        std::size_t q = pos;
        if (!(first.bits & (kLetter | kNumber)) && !is_newline(lead) && after < n) q = after;
        const auto letter = static_cast<unsigned char>(text[q]);
        if (letter < 0x80) {
            if (kAsciiBits[letter] & kLetter) {
                if (const std::size_t end = ascii_word_end(text, q); end != kUndecided) return end;
            } else {
                // Neither this ASCII character nor the one after it starts a word.
                words_fail = true;
            }
        }
    }
    // Each word alternative tries first with the leading character, then without it.
    const bool may_lead = !words_fail && !(first.bits & (kLetter | kNumber)) && !is_newline(lead) && after < n;
    const bool may_start = !words_fail && (first.bits & (kLetter | kMark)) != 0;
    if (may_lead) {
        if (const std::size_t end = upper_lower_end(text, after)) return with_contraction(text, end);
    }
    if (may_start) {
        if (const std::size_t end = upper_lower_end(text, pos)) return with_contraction(text, end);
    }
    if (may_lead) {
        if (const std::size_t end = upper_then_lower_end(text, after)) return with_contraction(text, end);
    }
    if (may_start) {
        if (const std::size_t end = upper_then_lower_end(text, pos)) return with_contraction(text, end);
    }
    if (first.bits & kNumber) {
        std::size_t end = after;
        for (int digits = 1; digits < 3 && end < n; ++digits) {
            const CharClass c = char_at(text, end);
            if (!(c.bits & kNumber)) break;
            end += c.length;
        }
        return end;
    }
    std::size_t start = pos;
    CharClass cls = first;
    if (lead == ' ' && after < n) {
        const CharClass next = char_at(text, after);
        if (!(next.bits & kLetterNumberSpace)) {
            start = after;
            cls = next;
        }
    }
    if (!(cls.bits & kLetterNumberSpace)) {
        std::size_t end = run_end<kLetterNumberSpace, false>(text, start + cls.length);
        while (end < n && (is_newline(text[end]) || text[end] == '/')) ++end;
        return end;
    }
    // Whitespace: \s*[\r\n]+ (up to the run's last line break), then \s+(?!\S) (the
    // whole run at the end of the text, else the run less its last character), then \s+.
    const SpaceRun run = space_run(text, pos);
    if (run.after_newline) return run.after_newline;
    if (run.end == n) return n;
    if (run.last_start > pos) return run.last_start;
    return run.end;
}

// Where pieces start, for ASCII bytes: as for cl100k (cl100k_rules.h), whitespace runs
// and digits alike, with these differences:
//  - a word also ends before an uppercase letter that follows a lowercase one;
//  - an apostrophe right after a word, with 's 't 're 've 'm 'll 'd after it, ends that
//    word instead (once: a contraction ends its word);
//  - punctuation takes the CR, LF and '/' bytes after it, so a '/' among them starts no
//    piece, and the byte after them does.
inline uint64_t O200kRules::block_starts(std::string_view text, std::size_t pos,
                                         const split_detail::BlockMasks& m) noexcept {
    using namespace split_detail;
    const uint64_t inline_space = m.space & ~m.newline;
    const uint64_t lower = m.letter & ~m.upper;
    // The tails of punctuation: from a CR/LF after it, through CR, LF and '/'.
    const uint64_t tail_bytes = m.newline | m.slash;
    const uint64_t tail_carry = tail_bytes + (m.newline & (m.other << 1));
    const uint64_t after_tail = tail_carry & ~tail_bytes;
    const uint64_t taken_slash = m.slash & ~tail_carry;
    const uint64_t other_start =
        (m.other & ~(m.other << 1) & ~(m.blank << 1) & ~taken_slash) | (after_tail & m.other);
    const uint64_t letter_start =
        (m.letter & ~((m.letter | inline_space | other_start) << 1)) | (m.upper & (lower << 1));
    uint64_t starts = 1 | other_start | letter_start | digit_and_space_starts(m);
    uint64_t contraction_ends = 0;
    for (uint64_t quote = m.apostrophe & (m.letter << 1); quote; quote &= quote - 1) {
        const uint64_t bit = quote & (0 - quote);
        if (bit & contraction_ends) continue;
        const auto at = static_cast<std::size_t>(__builtin_ctzll(quote));
        const std::size_t length = folded_contraction_length(text, pos + at);
        if (!length) continue;
        starts &= ~((bit << length) - bit);
        if (at + length < 64) {
            starts |= bit << length;
            contraction_ends |= bit << length;
        }
    }
    return starts & decided_bits(m);
}

}  // namespace vellum
