#pragma once
// UTF-8 reading and writing for the Unicode-aware stages (splitters, normalisers).
//
// decode_utf8 reads the character at `pos` the strict way (RFC 3629): no overlong
// forms, no surrogates, nothing above U+10FFFF. A byte that does not start a valid
// sequence is one invalid unit of length 1, so a scan that steps by `length` visits
// every byte exactly once and loses none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellum {

inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

struct Utf8Char {
    char32_t code_point;  // kInvalidUtf8 for an invalid unit
    uint32_t length;      // bytes taken, 1 to 4
};

// Requires pos < text.size().
inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1};
    const std::size_t left = text.size() - pos;
    const auto continuation = [&](std::size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left >= 2 && continuation(1)) return {char32_t(lead & 0x1F) << 6 | (byte(pos + 1) & 0x3F), 2};
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (left >= 3 && continuation(1) && continuation(2)) {
            const char32_t cp = char32_t(lead & 0x0F) << 12 | char32_t(byte(pos + 1) & 0x3F) << 6 | (byte(pos + 2) & 0x3F);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (left >= 4 && continuation(1) && continuation(2) && continuation(3)) {
            const char32_t cp = char32_t(lead & 0x07) << 18 | char32_t(byte(pos + 1) & 0x3F) << 12 |
                                char32_t(byte(pos + 2) & 0x3F) << 6 | (byte(pos + 3) & 0x3F);
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
        }
    }
    return {kInvalidUtf8, 1};
}

// Appends the UTF-8 form of a valid code point (not a surrogate, at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace vellum
