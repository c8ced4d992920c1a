#pragma once
// ASCII whitespace and the whitespace word split: a word is a maximal run of bytes that
// are none of the six whitespace bytes 0x09-0x0D and 0x20 (the classic C locale). NUL,
// other control bytes and every byte from 0x80 up belong to words.

#include <cstddef>
#include <string_view>

namespace vellum {

constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls visit(word) for each word of `text`, in order.
template <class Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        if (i > start) visit(text.substr(start, i - start));
    }
}

}  // namespace vellum
