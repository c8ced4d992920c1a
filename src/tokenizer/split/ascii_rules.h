#pragma once
// The default BPE pre-tokeniser: splits text into the matches of
//
//   's|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+
//
// searched left to right, alternatives tried in the order written (leftmost-first, not
// longest), runs greedy, classes ASCII: \s is the six bytes 0x09-0x0D and 0x20, and the
// "other" class is every byte that is neither whitespace nor an ASCII letter or digit
// (the underscore, every control byte and every byte from 0x80 up included).
//
// Every byte starts a match, so the pre-tokens cover the text exactly and concatenate
// back to it. The scan is a linear loop: no recursion, no allocation. It is defined
// inline below the contract, so that it compiles into the encode loop that calls it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "tokenizer/words.h"

namespace vellum {

// The pattern above, in ECMAScript syntax, for cross-checking against std::regex.
inline constexpr std::string_view kPreTokenPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\\sA-Za-z0-9]+|\\s+(?!\\S)|\\s+";

// End of the pre-token that starts at `pos`; requires pos < text.size().
inline std::size_t pre_token_end(std::string_view text, std::size_t pos) noexcept;

// Calls visit(pre_token) for each pre-token of `text`, in order.
template <class Visit>
void for_each_pre_token(std::string_view text, Visit&& visit) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = pre_token_end(text, pos);
        visit(text.substr(pos, end - pos));
        pos = end;
    }
}

// The rules above as a splitter (splitter.h).
struct AsciiRules {
    template <class Visit>
    void for_each_piece(std::string_view text, Visit&& visit) const {
        for_each_pre_token(text, visit);
    }
};

// ---------------------------------------------------------------------------------

namespace pre_token_detail {

enum ByteClass : uint8_t { kWhitespace, kLetter, kDigit, kOther };

constexpr std::array<ByteClass, 256> make_classes() {
    std::array<ByteClass, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        if (is_ascii_space(static_cast<char>(c))) {
            classes[c] = kWhitespace;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            classes[c] = kLetter;
        } else if (c >= '0' && c <= '9') {
            classes[c] = kDigit;
        } else {
            classes[c] = kOther;
        }
    }
    return classes;
}

inline constexpr std::array<ByteClass, 256> kClasses = make_classes();

inline ByteClass class_of(char c) noexcept { return kClasses[static_cast<unsigned char>(c)]; }

#if defined(__AVX2__)
// Bit i is set where bytes[i] - low < count, as unsigned bytes.
inline uint32_t in_range(__m256i bytes, char low, char count) noexcept {
    const __m256i offset = _mm256_sub_epi8(bytes, _mm256_set1_epi8(low));
    const __m256i inside = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8(count - 1)), offset);
    return static_cast<uint32_t>(_mm256_movemask_epi8(inside));
}

inline uint32_t letter_mask(__m256i bytes) noexcept {
    // Setting bit 5 folds A-Z onto a-z, and nothing else onto them.
    return in_range(_mm256_or_si256(bytes, _mm256_set1_epi8(0x20)), 'a', 26);
}
inline uint32_t digit_mask(__m256i bytes) noexcept { return in_range(bytes, '0', 10); }
inline uint32_t space_mask(__m256i bytes) noexcept {
    const __m256i blank = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' '));
    return in_range(bytes, '\t', 5) | static_cast<uint32_t>(_mm256_movemask_epi8(blank));
}

// Bit i is set where the byte at p + i is of class `cls`; reads 32 bytes.
template <ByteClass cls>
inline uint32_t class_mask(const char* p) noexcept {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if constexpr (cls == kLetter) return letter_mask(bytes);
    if constexpr (cls == kDigit) return digit_mask(bytes);
    if constexpr (cls == kWhitespace) return space_mask(bytes);
    return ~(letter_mask(bytes) | digit_mask(bytes) | space_mask(bytes));
}
#endif

// End of the run of bytes of class `cls` that continues at `pos`. Words run to several
// bytes, so with AVX2 the run is found 32 bytes at a time while that many remain.
template <ByteClass cls>
inline std::size_t run_end(std::string_view text, std::size_t pos) noexcept {
#if defined(__AVX2__)
    for (; pos + 32 <= text.size(); pos += 32) {
        const uint32_t same = class_mask<cls>(text.data() + pos);
        if (same != ~uint32_t{0}) return pos + static_cast<std::size_t>(__builtin_ctz(~same));
    }
#endif
    while (pos < text.size() && class_of(text[pos]) == cls) ++pos;
    return pos;
}

inline std::size_t run_end(std::string_view text, std::size_t pos, ByteClass cls) noexcept {
    switch (cls) {
        case kLetter: return run_end<kLetter>(text, pos);
        case kDigit: return run_end<kDigit>(text, pos);
        case kWhitespace: return run_end<kWhitespace>(text, pos);
        case kOther: break;
    }
    return run_end<kOther>(text, pos);
}

// Length of the contraction ('s 't 're 've 'm 'll 'd) at `pos`, or 0.
inline std::size_t contraction_length(std::string_view text, std::size_t pos) noexcept {
    if (pos + 1 >= text.size()) return 0;
    const char first = text[pos + 1];
    if (first == 's' || first == 't' || first == 'm' || first == 'd') return 2;
    if (pos + 2 >= text.size()) return 0;
    const char second = text[pos + 2];
    if ((first == 'r' && second == 'e') || (first == 'v' && second == 'e') ||
        (first == 'l' && second == 'l')) {
        return 3;
    }
    return 0;
}

}  // namespace pre_token_detail

inline std::size_t pre_token_end(std::string_view text, std::size_t pos) noexcept {
    using namespace pre_token_detail;
    const ByteClass cls = class_of(text[pos]);
    if (cls != kWhitespace) {
        if (text[pos] == '\'') {
            if (const std::size_t length = contraction_length(text, pos)) return pos + length;
        }
        return run_end(text, pos + 1, cls);
    }
    // A single space joins the letter, digit or other run that follows it.
    if (text[pos] == ' ' && pos + 1 < text.size()) {
        const ByteClass next = class_of(text[pos + 1]);
        if (next != kWhitespace) return run_end(text, pos + 2, next);
    }
    // \s+(?!\S): the whole run at the end of the text, otherwise the run less its last
    // byte, which then goes with what follows. A lone byte before a word is \s+.
    const std::size_t end = run_end<kWhitespace>(text, pos + 1);
    if (end == text.size() || end - 1 == pos) return end;
    return end - 1;
}

}  // namespace vellum
