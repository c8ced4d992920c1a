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

#include "tokenizer/split/unicode_classes.h"
#include "tokenizer/utf8.h"

namespace vellum::split_detail {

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
inline CharClass char_at(std::string_view text, std::size_t pos) noexcept {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return {kAsciiBits[byte], 1};
    const Utf8Char c = decode_utf8(text, pos);
    return {unicode_class_bits(c.code_point), static_cast<uint8_t>(c.length)};
}

// End of the run, from `pos`, of characters whose bits meet `mask` (any bit, or with
// Want false, none).
template <uint8_t Mask, bool Want = true>
inline std::size_t run_end(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (((kAsciiBits[byte] & Mask) != 0) != Want) break;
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
inline SpaceRun space_run(std::string_view text, std::size_t pos) noexcept {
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
