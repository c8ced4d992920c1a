#include "tokenizer/special/added_tokens.h"

#include <utf8proc.h>

#include "tokenizer/split/unicode_classes.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

// The Unicode \w of the Rust regex crate, which HF tests these flags with: Alphabetic,
// marks, decimal digits, connector punctuation and the joiners. Alphabetic is the
// letters, Nl and Other_Alphabetic; the part of the last outside the marks is the
// circled and squared Latin letters.
bool is_word_char(char32_t cp) noexcept {
    if (cp == kInvalidUtf8) return false;
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    if (cp == 0x200C || cp == 0x200D) return true;
    if ((cp >= 0x24B6 && cp <= 0x24E9) || (cp >= 0x1F130 && cp <= 0x1F149) || (cp >= 0x1F150 && cp <= 0x1F169) ||
        (cp >= 0x1F170 && cp <= 0x1F189)) {
        return true;
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_PC:
            return true;
        default:
            return false;
    }
}

bool is_space(char32_t cp) noexcept { return cp != kInvalidUtf8 && (unicode_class_bits(cp) & kWhiteSpace) != 0; }

// The character that ends right before `pos` (pos > 0): a valid sequence that ends
// exactly there, else the single byte before it.
Utf8Char char_before(std::string_view text, std::size_t pos, std::size_t* begin) noexcept {
    for (std::size_t length = 2; length <= 4 && length <= pos; ++length) {
        const Utf8Char c = decode_utf8(text, pos - length);
        if (c.code_point != kInvalidUtf8 && c.length == length) {
            *begin = pos - length;
            return c;
        }
    }
    *begin = pos - 1;
    return decode_utf8(text, pos - 1).length == 1 ? decode_utf8(text, pos - 1) : Utf8Char{kInvalidUtf8, 1};
}

}  // namespace

bool is_word_char_before(std::string_view text, std::size_t pos) noexcept {
    if (pos == 0) return false;
    std::size_t begin = 0;
    return is_word_char(char_before(text, pos, &begin).code_point);
}

bool is_word_char_at(std::string_view text, std::size_t pos) noexcept {
    return pos < text.size() && is_word_char(decode_utf8(text, pos).code_point);
}

std::size_t whitespace_start_before(std::string_view text, std::size_t pos) noexcept {
    while (pos > 0) {
        std::size_t begin = 0;
        if (!is_space(char_before(text, pos, &begin).code_point)) break;
        pos = begin;
    }
    return pos;
}

std::size_t whitespace_end_after(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size()) {
        const Utf8Char c = decode_utf8(text, pos);
        if (!is_space(c.code_point)) break;
        pos += c.length;
    }
    return pos;
}

}  // namespace vellum
