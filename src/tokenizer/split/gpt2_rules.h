#pragma once
// The split rules of tiktoken's r50k_base, p50k_base and gpt2 encodings:
//
//   '(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s
//
// with the Rust regex crate's meaning: alternatives tried in order (leftmost-first),
// \s is Unicode White_Space, \p{..} the Unicode 16.0 general categories, $ the end of
// the text only. Invalid UTF-8 bytes count as punctuation (split_chars.h).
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

struct Gpt2Rules {
    template <class Visit>
    void for_each_piece(std::string_view text, Visit&& visit) const {
#if defined(__AVX2__)
        split_detail::for_each_cut_in_blocks<&Gpt2Rules::piece_end, &Gpt2Rules::block_starts>(text, visit);
#else
        split_detail::for_each_cut<&Gpt2Rules::piece_end>(text, visit);
#endif
    }

    // End of the piece that starts at `pos`; requires pos < text.size().
    static std::size_t piece_end(std::string_view text, std::size_t pos) noexcept;

    // The piece starts of the 64 bytes at `pos`, a piece start, as ascii_blocks.h states.
    static uint64_t block_starts(std::string_view text, std::size_t pos,
                                 const split_detail::BlockMasks& masks) noexcept;
};

// Flattened: every helper, the UTF-8 decoder too, is compiled into the one copy that the
// encode loops call, whichever file the linker takes it from.
[[gnu::flatten]] inline std::size_t Gpt2Rules::piece_end(std::string_view text, std::size_t pos) noexcept {
    using namespace split_detail;
    const std::size_t n = text.size();
    if (text[pos] == '\'' && pos + 1 < n) {
        // Case matters here: 'S is punctuation and a letter.
        const char a = text[pos + 1];
        if (a == 's' || a == 'd' || a == 'm' || a == 't') return pos + 2;
        if (pos + 2 < n) {
            const char b = text[pos + 2];
            if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e')) return pos + 3;
        }
    }
    std::size_t start = pos;
    CharClass cls = char_at(text, pos);
    // A single ASCII space joins the letter, number or punctuation run that follows.
    if (text[pos] == ' ' && pos + 1 < n) {
        const CharClass next = char_at(text, pos + 1);
        if (!(next.bits & kWhiteSpace)) {
            start = pos + 1;
            cls = next;
        }
    }
    if (cls.bits & kLetter) return run_end<kLetter>(text, start + cls.length);
    if (cls.bits & kNumber) return run_end<kNumber>(text, start + cls.length);
    if (!(cls.bits & kWhiteSpace)) return run_end<kLetterNumberSpace, false>(text, start + cls.length);
    // \s++$ takes a run that reaches the end; otherwise \s+(?!\S) gives back the last
    // character (however many bytes it has) to what follows; a lone one is \s.
    const SpaceRun run = space_run(text, pos);
    if (run.end == n) return n;
    if (run.last_start > pos) return run.last_start;
    return run.end;
}

// Where pieces start, for ASCII bytes: where the class (letter, digit, other punctuation,
// whitespace) changes, unless ' ' comes before (it joins the run after it); at the last
// byte of a whitespace run (the run less it is \s+(?!\S)); after a contraction, which
// only an apostrophe that starts a piece can begin, and not inside one.
inline uint64_t Gpt2Rules::block_starts(std::string_view text, std::size_t pos,
                                        const split_detail::BlockMasks& m) noexcept {
    using namespace split_detail;
    const uint64_t joined = m.blank << 1;
    uint64_t starts = 1 | (m.letter & ~((m.letter << 1) | joined)) | (m.digit & ~((m.digit << 1) | joined)) |
                      (m.other & ~((m.other << 1) | joined)) | (m.space & ~(m.space << 1)) |
                      (m.space & ~(m.space >> 1));
    for (uint64_t quote = m.apostrophe & starts; quote; quote &= quote - 1) {
        const auto at = static_cast<std::size_t>(__builtin_ctzll(quote));
        if (pos + at + 1 >= text.size()) continue;
        const char a = text[pos + at + 1];
        std::size_t length = 0;
        if (a == 's' || a == 'd' || a == 'm' || a == 't') {
            length = 2;
        } else if (pos + at + 2 < text.size()) {
            const char b = text[pos + at + 2];
            if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e')) length = 3;
        }
        if (!length) continue;
        const uint64_t bit = quote & (0 - quote);
        starts &= ~((bit << length) - (bit << 1));  // the contraction's letters start nothing
        if (at + length < 64) starts |= bit << length;
    }
    return starts & decided_bits(m);
}

}  // namespace vellum
