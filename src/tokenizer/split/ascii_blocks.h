#pragma once
// The block scan of the preset scanners: a window of 64 bytes is classified at once into
// one bit mask per byte class, a rule set's bit algebra turns the masks into the set of
// piece starts in the window, and the pieces between them are visited without a branch
// per piece shape. Each window begins at a known piece start; a window's last piece is
// scanned again as the start of the next, since where it ends lies beyond what the
// window saw.
//
// Contract of a rule set's `BlockStarts(text, pos, masks)`: bit i of the result is set
// only where a piece truly starts at pos + i, bit 0 is always set, and between two set
// bits there is no start. Bits from the highest set bit up say nothing. A rule set marks
// only the starts that the 64 bytes decide: the window is cut at its first byte from 0x80
// up, and a whitespace run that reaches the cut is left out, since how it splits depends
// on what comes after it.
//
// Where AVX2 is not built in, the scan is the per-piece loop of split_chars.h alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "tokenizer/split/split_chars.h"

namespace vellum::split_detail {

// Bit i of each mask is the class of byte i of the window. A byte from 0x80 up is in
// `high` only; the classes of the bytes after the first such byte are not to be trusted.
struct BlockMasks {
    uint64_t high;        // bytes from 0x80 up
    uint64_t letter;      // A-Z a-z
    uint64_t upper;       // A-Z
    uint64_t digit;       // 0-9
    uint64_t space;       // White_Space: \t \n \v \f \r and ' '
    uint64_t newline;     // \r \n
    uint64_t blank;       // ' '
    uint64_t apostrophe;  // '
    uint64_t slash;       // /
    uint64_t other;       // every other ASCII byte
};

// The bits below the first byte from 0x80 up (requires one).
inline uint64_t ascii_prefix(const BlockMasks& m) noexcept { return (m.high & (0 - m.high)) - 1; }

// The bits up to and including the last start that the window decides: below the first
// byte from 0x80 up (or the window's end), less a whitespace run that reaches it, whose
// first byte is kept (whether it starts a piece depends only on what comes before it).
inline uint64_t decided_bits(const BlockMasks& m) noexcept {
    const uint64_t prefix = m.high ? ascii_prefix(m) : ~uint64_t{0};
    const uint64_t top = prefix & ~(prefix >> 1);  // the last byte before the cut
    if (!(m.space & top)) return prefix;
    const uint64_t not_space = ~m.space & prefix;
    if (!not_space) return 1;
    // Bits up to the run's first byte, one above the last byte that is not space (at most
    // bit 62, so the shift below is at most 63).
    const int first = 64 - __builtin_clzll(not_space);
    return (uint64_t{2} << first) - 1;
}

// The `from` bits (each the first bit of a run of `run` bits) whose run ends just below
// a bit of `stop`. Information has to flow down here, against the carry of an addition,
// so each stop bit is filled down through the run below it in six doubling steps.
inline uint64_t runs_ending_at(uint64_t from, uint64_t run, uint64_t stop) noexcept {
    uint64_t fill = (stop >> 1) & run;
    uint64_t through = run;
    fill |= through & (fill >> 1);
    through &= through >> 1;
    fill |= through & (fill >> 2);
    through &= through >> 2;
    fill |= through & (fill >> 4);
    through &= through >> 4;
    fill |= through & (fill >> 8);
    through &= through >> 8;
    fill |= through & (fill >> 16);
    through &= through >> 16;
    fill |= through & (fill >> 32);
    return from & fill;
}

// The starts at digits and in whitespace runs, for the cl100k and o200k rules alike:
//  - a digit after a non-digit, and every third digit of a run;
//  - the first byte of a whitespace run, unless it is CR/LF after punctuation (which
//    takes the run's CR/LF bytes up to the first other space, where a piece starts);
//  - after the run's last CR/LF, when other spaces follow it up to the run's end;
//  - the last byte of a run when it is not CR/LF (the run less it is \s+(?!\S)).
inline uint64_t digit_and_space_starts(const BlockMasks& m) noexcept {
    const uint64_t inline_space = m.space & ~m.newline;
    const uint64_t digit_start = m.digit & ~(m.digit << 1);
    uint64_t digit_cuts = 0;
    const uint64_t triples = m.digit & (m.digit << 1) & (m.digit << 2);
    for (uint64_t cut = (digit_start << 3) & triples; cut; cut = (cut << 3) & triples) digit_cuts |= cut;
    const uint64_t space_start = m.space & ~(m.space << 1) & (~(m.other << 1) | inline_space);
    const uint64_t after_newline = inline_space & (m.newline << 1);
    const uint64_t after_last_newline = after_newline & ~runs_ending_at(after_newline, inline_space, m.newline);
    const uint64_t after_taken_newlines = (((m.newline & (m.other << 1)) + m.newline) & ~m.newline) & inline_space;
    const uint64_t last_of_run = inline_space & ~(m.space >> 1);
    return digit_start | digit_cuts | space_start | after_last_newline | after_taken_newlines | last_of_run;
}

#if defined(__AVX2__)
[[gnu::always_inline]] inline uint32_t half_mask(__m256i inside) noexcept {
    return static_cast<uint32_t>(_mm256_movemask_epi8(inside));
}

[[gnu::always_inline]] inline __m256i bytes_in_range(__m256i bytes, char low, char count) noexcept {
    const __m256i offset = _mm256_sub_epi8(bytes, _mm256_set1_epi8(low));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8(static_cast<char>(count - 1))), offset);
}

struct HalfMasks {
    uint32_t high, letter, upper, digit, space, newline, blank, apostrophe, slash;
};

[[gnu::always_inline]] inline HalfMasks classify_half(const char* p) noexcept {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i upper = bytes_in_range(bytes, 'A', 26);
    // Setting bit 5 folds A-Z onto a-z, and nothing else onto them.
    const __m256i letter = bytes_in_range(_mm256_or_si256(bytes, _mm256_set1_epi8(0x20)), 'a', 26);
    const __m256i digit = bytes_in_range(bytes, '0', 10);
    const __m256i blank = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' '));
    const __m256i controls = bytes_in_range(bytes, '\t', 5);
    const __m256i newline = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n')),
                                            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r')));
    return {half_mask(bytes),
            half_mask(letter),
            half_mask(upper),
            half_mask(digit),
            half_mask(_mm256_or_si256(controls, blank)),
            half_mask(newline),
            half_mask(blank),
            half_mask(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\''))),
            half_mask(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('/')))};
}

// Requires 64 readable bytes at p.
[[gnu::always_inline]] inline BlockMasks classify_block(const char* p) noexcept {
    const HalfMasks lo = classify_half(p);
    const HalfMasks hi = classify_half(p + 32);
    const auto join = [](uint32_t a, uint32_t b) { return uint64_t{a} | uint64_t{b} << 32; };
    BlockMasks m;
    m.high = join(lo.high, hi.high);
    m.letter = join(lo.letter, hi.letter);
    m.upper = join(lo.upper, hi.upper);
    m.digit = join(lo.digit, hi.digit);
    m.space = join(lo.space, hi.space);
    m.newline = join(lo.newline, hi.newline);
    m.blank = join(lo.blank, hi.blank);
    m.apostrophe = join(lo.apostrophe, hi.apostrophe);
    m.slash = join(lo.slash, hi.slash);
    m.other = ~(m.high | m.letter | m.digit | m.space);
    return m;
}

// Visits the pieces that PieceEnd cuts `text` into, as for_each_cut does, taking them a
// window at a time from BlockStarts where 64 bytes remain, and from PieceEnd the rest:
// a window's last piece, text of other scripts, a piece longer than a window.
template <std::size_t (*PieceEnd)(std::string_view, std::size_t) noexcept,
          uint64_t (*BlockStarts)(std::string_view, std::size_t, const BlockMasks&) noexcept, class Visit>
inline void for_each_cut_in_blocks(std::string_view text, Visit&& visit) {
    const std::size_t n = text.size();
    const char* const data = text.data();
    std::size_t pos = 0;
    std::size_t window = 0;      // where the window of `starts` begins
    uint64_t starts = 0;         // its starts not yet reached
    std::size_t per_piece = 0;   // PieceEnd alone until here
    std::size_t stride = 256;    // how far it goes alone after a window of other scripts
    // One call of visit and of PieceEnd, so that both stay inline in the encode loops.
    while (pos < n) {
        if (!starts && pos >= per_piece && pos + 64 <= n) {
            const BlockMasks masks = classify_block(data + pos);
            window = pos;
            starts = BlockStarts(text, pos, masks) & ~uint64_t{1};
            // Where bytes from 0x80 up are many, a window decides few starts: the next
            // windows go piece by piece, twice as many after each such window up to 64.
            // Else, when a window decides no start past its first, the pieces up to its
            // first such byte (or one long ASCII piece) do.
            if (masks.high && __builtin_popcountll(masks.high) > 8) {
                per_piece = pos + stride;
                stride = stride < 4096 ? 2 * stride : stride;
            } else {
                stride = 256;
                if (!starts) {
                    per_piece = pos + 1 + (masks.high ? static_cast<std::size_t>(__builtin_ctzll(masks.high)) : 0);
                }
            }
        }
        std::size_t end;
        if (starts) {
            end = window + static_cast<std::size_t>(__builtin_ctzll(starts));
            starts &= starts - 1;
        } else {
            end = PieceEnd(text, pos);
        }
        visit(std::string_view(data + pos, end - pos));
        pos = end;
    }
}
#endif

}  // namespace vellum::split_detail
