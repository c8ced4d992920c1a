#pragma once
// Character classes for the hand-written preset scanners (gpt2_rules.h, cl100k_rules.h,
// o200k_rules.h): the class bits of unicode_classes.h for the character at a byte
// offset, with ASCII answered from a 128-entry table and only bytes from 0x80 up decoded
// (utf8.h) and looked up.
//
// An invalid UTF-8 unit (one byte, as decode_utf8 reports it) has no bits: it is neither
// letter, mark, number nor whitespace, as U+FFFD (So) would be, so it joins the
// punctuation around it and is never dropped. tiktoken only takes str, so it has no
// split of its own for such bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "tokenizer/split/unicode_classes.h"
#include "tokenizer/utf8.h"

namespace vellum::split_detail {

// Calls visit(piece) for the consecutive pieces that PieceEnd cuts `text` into, where
// PieceEnd(text, pos) is the end of the piece that starts at pos < text.size().
// The helpers of the scanners below are small and run once or more per character; they
// are forced inline, since the compiler otherwise keeps some of them as calls inside
// the large encode loops that use them.
template <std::size_t (*PieceEnd)(std::string_view, std::size_t) noexcept, class Visit>
inline void for_each_cut(std::string_view text, Visit&& visit) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = PieceEnd(text, pos);
        visit(std::string_view(text.data() + pos, end - pos));
        pos = end;
    }
}

struct CharClass {
    uint8_t bits;
    uint8_t length;
};

constexpr std::array<uint8_t, 128> make_ascii_bits() {
    std::array<uint8_t, 128> bits{};
    for (int c = 0; c < 128; ++c) {
        if (c >= 'A' && c <= 'Z') bits[c] = kLu;
        if (c >= 'a' && c <= 'z') bits[c] = kLl;
        if (c >= '0' && c <= '9') bits[c] = kNumber;
        if ((c >= 0x09 && c <= 0x0D) || c == ' ') bits[c] = kWhiteSpace;
    }
    return bits;
}

inline constexpr std::array<uint8_t, 128> kAsciiBits = make_ascii_bits();

// Requires pos < text.size().
[[gnu::always_inline]] inline CharClass char_at(std::string_view text, std::size_t pos) noexcept {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return {kAsciiBits[byte], 1};
    const Utf8Char c = decode_utf8(text, pos);
    return {unicode_class_bits(c.code_point), static_cast<uint8_t>(c.length)};
}

template <uint8_t Mask, bool Want>
constexpr bool ascii_in_run(int byte) {
    return ((kAsciiBits[byte] & Mask) != 0) == Want;
}

#if defined(__AVX2__)
// The ASCII bytes of a run's class as two nibble tables: the byte h << 4 | l is in the
// class when bit h of low[l] is set. Bytes from 0x80 up are never in it (high[h] is 0).
template <uint8_t Mask, bool Want>
struct NibbleTables {
    alignas(32) uint8_t low[32];
    alignas(32) uint8_t high[32];
};

template <uint8_t Mask, bool Want>
constexpr NibbleTables<Mask, Want> make_nibble_tables() {
    NibbleTables<Mask, Want> tables{};
    for (int lane = 0; lane < 32; lane += 16) {
        for (int l = 0; l < 16; ++l) {
            for (int h = 0; h < 8; ++h) {
                if (ascii_in_run<Mask, Want>(h << 4 | l)) tables.low[lane + l] |= static_cast<uint8_t>(1 << h);
            }
            tables.high[lane + l] = l < 8 ? static_cast<uint8_t>(1 << l) : 0;
        }
    }
    return tables;
}

template <uint8_t Mask, bool Want>
inline constexpr NibbleTables<Mask, Want> kNibbleTables = make_nibble_tables<Mask, Want>();

// Bit i is set where the byte at p + i is an ASCII byte of the run's class.
template <uint8_t Mask, bool Want>
[[gnu::always_inline]] inline uint32_t ascii_run_mask(const char* p) noexcept {
    const NibbleTables<Mask, Want>& tables = kNibbleTables<Mask, Want>;
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(tables.low)),
                                            _mm256_and_si256(bytes, nibble));
    const __m256i high = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(tables.high)),
                                             _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    const __m256i outside = _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(outside));
}
#endif

// End of the run, from `pos`, of characters whose bits meet `Mask` (any bit, or with
// Want false, none). ASCII stretches go 32 bytes at a time where AVX2 is built in; a
// byte from 0x80 up drops to decoding one character and then back.
template <uint8_t Mask, bool Want = true>
[[gnu::always_inline]] inline std::size_t run_end(std::string_view text, std::size_t pos) noexcept {
    const std::size_t n = text.size();
    while (pos < n) {
#if defined(__AVX2__)
        // Only from an ASCII byte: inside a run of other scripts the load would not pay.
        while (pos + 32 <= n && static_cast<unsigned char>(text[pos]) < 0x80) {
            const uint32_t in_run = ascii_run_mask<Mask, Want>(text.data() + pos);
            if (in_run != ~uint32_t{0}) {
                pos += static_cast<std::size_t>(__builtin_ctz(~in_run));
                break;
            }
            pos += 32;
        }
        if (pos >= n) break;
#endif
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (!ascii_in_run<Mask, Want>(byte)) break;
            ++pos;
            continue;
        }
        const CharClass c = char_at(text, pos);
        if (((c.bits & Mask) != 0) != Want) break;
        pos += c.length;
    }
    return pos;
}

inline constexpr uint8_t kLetterNumberSpace = kLetter | kNumber | kWhiteSpace;

// A whitespace run from `pos`: where it ends, where its last character starts, and just
// after its last CR or LF (0 when it has none).
struct SpaceRun {
    std::size_t end;
    std::size_t last_start;
    std::size_t after_newline;
};

// Requires that the character at pos is whitespace.
[[gnu::always_inline]] inline SpaceRun space_run(std::string_view text, std::size_t pos) noexcept {
    SpaceRun run{pos, pos, 0};
    while (run.end < text.size()) {
        const auto byte = static_cast<unsigned char>(text[run.end]);
        if (byte < 0x80) {
            if (!(kAsciiBits[byte] & kWhiteSpace)) break;
            run.last_start = run.end++;
            if (byte == '\r' || byte == '\n') run.after_newline = run.end;
            continue;
        }
        const CharClass c = char_at(text, run.end);
        if (!(c.bits & kWhiteSpace)) break;
        run.last_start = run.end;
        run.end += c.length;
    }
    return run;
}

inline bool is_newline(char c) noexcept { return c == '\r' || c == '\n'; }

}  // namespace vellum::split_detail
