#pragma once
// The split rules of tiktoken's cl100k_base encoding:
//
//   '(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+|
//    ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s
//
// (one line, no break) with the Rust regex crate's meaning: alternatives tried in order
// (leftmost-first), \s is Unicode White_Space, \p{..} the Unicode 16.0 general
// categories, (?i:..) simple case folding (so 'ſ, with U+017F, is a contraction like
// 's), $ the end of the text only. Marks are not letters here: they are punctuation.
// Invalid UTF-8 bytes count as punctuation (split_chars.h).
//
// Every position starts a piece, so the pieces cover the text exactly. The scan is a
// linear loop with one character of look-ahead: no recursion, no allocation. It is
// defined inline so that it compiles into the encode loop that calls it. With AVX2,
// ASCII text goes 64 bytes at a time (ascii_blocks.h): block_starts finds every piece
// start of a window from its class masks, and piece_end takes what a window leaves.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/split/ascii_blocks.h"
#include "tokenizer/split/split_chars.h"

namespace vellum {

struct Cl100kRules {
    template <class Visit>
    void for_each_piece(std::string_view text, Visit&& visit) const {
#if defined(__AVX2__)
        split_detail::for_each_cut_in_blocks<&Cl100kRules::piece_end, &Cl100kRules::block_starts>(text, visit);
#else
        split_detail::for_each_cut<&Cl100kRules::piece_end>(text, visit);
#endif
    }

    // End of the piece that starts at `pos`; requires pos < text.size().
    static std::size_t piece_end(std::string_view text, std::size_t pos) noexcept;

    // The piece starts of the 64 bytes at `pos`, a piece start, as ascii_blocks.h states.
    static uint64_t block_starts(std::string_view text, std::size_t pos,
                                 const split_detail::BlockMasks& masks) noexcept;
};

namespace split_detail {

// Length of the contraction 's 'd 'm 't 'll 've 're, in any case, at `pos` (which holds
// an apostrophe), or 0. Under simple case folding s also matches U+017F, two bytes.
inline std::size_t folded_contraction_length(std::string_view text, std::size_t pos) noexcept {
    const std::size_t n = text.size();
    if (pos + 1 >= n) return 0;
    const char a = static_cast<char>(text[pos + 1] | 0x20);
    if (a == 's' || a == 'd' || a == 'm' || a == 't') {
        // | 0x20 maps no other ASCII byte onto these letters, and no byte from 0x80 up.
        if ((text[pos + 1] & 0x80) == 0) return 2;
    }
    if (text[pos + 1] == '\xC5' && pos + 2 < n && text[pos + 2] == '\xBF') return 3;
    if (pos + 2 >= n || (text[pos + 1] & 0x80) || (text[pos + 2] & 0x80)) return 0;
    const char b = static_cast<char>(text[pos + 2] | 0x20);
    if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e')) return 3;
    return 0;
}

}  // namespace split_detail

// Flattened: every helper, the UTF-8 decoder too, is compiled into the one copy that the
// encode loops call, whichever file the linker takes it from.
[[gnu::flatten]] inline std::size_t Cl100kRules::piece_end(std::string_view text, std::size_t pos) noexcept {
    using namespace split_detail;
    const std::size_t n = text.size();
    const char lead = text[pos];
    if (lead == '\'') {
        if (const std::size_t length = folded_contraction_length(text, pos)) return pos + length;
    }
    const CharClass first = char_at(text, pos);
    const std::size_t after = pos + first.length;
    if (first.bits & kLetter) return run_end<kLetter>(text, after);
    // One character that is not a letter, number or line break may lead a word.
    if (!(first.bits & kNumber) && !is_newline(lead) && after < n) {
        const CharClass next = char_at(text, after);
        if (next.bits & kLetter) return run_end<kLetter>(text, after + next.length);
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
        while (end < n && is_newline(text[end])) ++end;
        return end;
    }
    // Whitespace: \s++$, then \s*[\r\n] (up to the run's last line break), then
    // \s+(?!\S) (the run less its last character), then a lone \s.
    const SpaceRun run = space_run(text, pos);
    if (run.end == n) return n;
    if (run.after_newline) return run.after_newline;
    if (run.last_start > pos) return run.last_start;
    return run.end;
}

// Where pieces start, for ASCII bytes, from the rules above (bit i: byte i; `x << 1` has
// the class of the byte before, `x >> 1` that of the byte after):
//  - a letter, unless a letter comes before it, or a space other than CR/LF (always a
//    start when a non-space follows, and it leads the word), or other punctuation that
//    starts a piece (leading the word, or as the apostrophe of a contraction);
//  - other punctuation, unless punctuation or ' ' (which joins it) comes before it;
//  - at digits and in whitespace runs, as digit_and_space_starts (ascii_blocks.h) says;
//  - after a contraction.
inline uint64_t Cl100kRules::block_starts(std::string_view text, std::size_t pos,
                                          const split_detail::BlockMasks& m) noexcept {
    using namespace split_detail;
    const uint64_t inline_space = m.space & ~m.newline;
    const uint64_t other_start = m.other & ~(m.other << 1) & ~(m.blank << 1);
    const uint64_t letter_start = m.letter & ~((m.letter | inline_space | other_start) << 1);
    uint64_t starts = 1 | other_start | letter_start | digit_and_space_starts(m);
    for (uint64_t quote = other_start & m.apostrophe; quote; quote &= quote - 1) {
        const auto at = static_cast<std::size_t>(__builtin_ctzll(quote));
        const std::size_t length = folded_contraction_length(text, pos + at);
        if (length && at + length < 64) starts |= uint64_t{1} << (at + length);
    }
    return starts & decided_bits(m);
}

}  // namespace vellum
