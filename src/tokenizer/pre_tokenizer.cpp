#include "pre_tokenizer.h"

#include <array>
#include <cstdint>

#include "words.h"

namespace vellum {

namespace {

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

constexpr std::array<ByteClass, 256> kClasses = make_classes();

ByteClass class_of(char c) noexcept { return kClasses[static_cast<unsigned char>(c)]; }

// End of the run of bytes of class `cls` that continues at `pos`.
std::size_t run_end(std::string_view text, std::size_t pos, ByteClass cls) noexcept {
    while (pos < text.size() && class_of(text[pos]) == cls) ++pos;
    return pos;
}

// Length of the contraction ('s 't 're 've 'm 'll 'd) at `pos`, or 0.
std::size_t contraction_length(std::string_view text, std::size_t pos) noexcept {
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

}  // namespace

std::size_t pre_token_end(std::string_view text, std::size_t pos) noexcept {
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
    const std::size_t end = run_end(text, pos + 1, kWhitespace);
    if (end == text.size() || end - 1 == pos) return end;
    return end - 1;
}

}  // namespace vellum
