#pragma once
// The BPE pre-tokeniser: splits text into the matches of
//
//   's|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+
//
// searched left to right, alternatives tried in the order written (leftmost-first, not
// longest), runs greedy, classes ASCII: \s is the six bytes 0x09-0x0D and 0x20, and the
// "other" class is every byte that is neither whitespace nor an ASCII letter or digit
// (the underscore, every control byte and every byte from 0x80 up included).
//
// Every byte starts a match, so the pre-tokens cover the text exactly and concatenate
// back to it. The scan is a linear loop: no recursion, no allocation.

#include <cstddef>
#include <string_view>

namespace vellum {

// The pattern above, in ECMAScript syntax, for cross-checking against std::regex.
inline constexpr std::string_view kPreTokenPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\\sA-Za-z0-9]+|\\s+(?!\\S)|\\s+";

// End of the pre-token that starts at `pos`; requires pos < text.size().
std::size_t pre_token_end(std::string_view text, std::size_t pos) noexcept;

// Calls visit(pre_token) for each pre-token of `text`, in order.
template <class Visit>
void for_each_pre_token(std::string_view text, Visit&& visit) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = pre_token_end(text, pos);
        visit(text.substr(pos, end - pos));
        pos = end;
    }
}

}  // namespace vellum
