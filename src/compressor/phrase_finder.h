#pragma once
// PhraseFinder: finds the first occurrence of one fixed byte string in a text, at or
// after a given position, by exact byte comparison. Returns std::string_view::npos when
// there is none. The finder keeps a view of the phrase: the phrase must outlive it.
//
// With AVX2 it tests 32 start positions at a time on three bytes of the phrase (its
// first byte and two inner ones, which for the space-framed phrases of the compressor
// are letters), and compares the whole phrase only where all three agree.

#include <cstddef>
#include <string_view>

namespace vellum {

class PhraseFinder {
public:
    explicit PhraseFinder(std::string_view phrase) noexcept;

    std::size_t find(std::string_view text, std::size_t from) const noexcept;

private:
    std::string_view phrase_;
    std::size_t probe_a_;  // offsets of the two inner bytes tested before a full compare
    std::size_t probe_b_;
};

}  // namespace vellum
