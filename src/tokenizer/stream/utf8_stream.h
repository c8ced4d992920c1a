#pragma once
// Utf8Stream: turns bytes that arrive in pieces into text, as Python's
// bytes.decode("utf-8", "replace") turns them all at once.
//
// Invariants: what push() appends is valid UTF-8 and ends on a character boundary;
// the bytes of a character that is still incomplete (at most three, a valid prefix of
// some character) wait inside until the next piece completes them or shows that they
// never can. Every byte given is accounted for exactly once, so pushing any split of
// a byte string and then calling finish() appends exactly what one decode of the whole
// string gives.
//
// Replacement follows CPython (the Unicode "maximal subpart" practice): a byte that
// can start no character is one U+FFFD; a valid prefix cut short by a byte that cannot
// continue it is one U+FFFD, and that byte is read again as a new start; a prefix left
// at the end is one U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellum {

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

class Utf8Stream {
public:
    // Appends to `out` the text that `bytes` completes.
    void push(std::string_view bytes, std::string& out);
    // Appends the rest: U+FFFD for an incomplete character, if one waits. The stream is
    // then empty and may be used again.
    void finish(std::string& out);
    bool pending() const noexcept { return pending_length_ != 0; }
    // The waiting bytes in one word, which determine the whole state: their count in the
    // low byte, then the bytes; 0 when none wait.
    uint32_t waiting() const noexcept {
        uint32_t word = pending_length_;
        for (unsigned i = 0; i < pending_length_; ++i) word |= uint32_t{static_cast<unsigned char>(pending_[i])} << (8 * (i + 1));
        return word;
    }
    // Gives up the waiting bytes without a replacement: for a caller that has accounted
    // for them itself.
    void drop_waiting() noexcept { pending_length_ = 0; }

private:
    char pending_[4] = {};
    unsigned pending_length_ = 0;  // bytes held, 0 to 3
    unsigned needed_ = 0;          // the whole character's length
    unsigned char low_ = 0x80;     // the range the next byte must fall in
    unsigned char high_ = 0xBF;
};

}  // namespace vellum
