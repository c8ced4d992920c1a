#pragma once
// NormalizedString: a text as the normalisers have rewritten it, with, for every byte of
// the rewritten text, the byte range of the original text it came from (as HuggingFace
// tokenizers' NormalizedString keeps its alignments), so that a token found in the
// rewritten text can be traced back to the caller's text.
//
// Invariants:
//   - alignment(i) is a range [start, end) of the original text, start <= end, for every
//     byte i of text(); the bytes of one rewritten character share one range;
//   - ranges never decrease: alignment(i).start <= alignment(i + 1).start;
//   - while no step has rewritten anything, the alignment is the identity shifted by
//     base() and no per-byte table exists (the common case costs nothing).
//
// Rewriting goes through a Rewrite (below): the new text is appended piece by piece, each
// piece naming the bytes of the current text it replaces, and then swapped in whole.
// A text of 4 GiB or more is refused (std::invalid_argument): ranges are 32-bit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {

struct Alignment {
    uint32_t start = 0;
    uint32_t end = 0;
    friend bool operator==(const Alignment&, const Alignment&) = default;
};

class NormalizedString {
public:
    NormalizedString() = default;
    // `text` is the part of the original that starts at byte `base`.
    explicit NormalizedString(std::string_view text, std::size_t base = 0);

    const std::string& text() const noexcept { return text_; }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    std::size_t base() const noexcept { return base_; }
    bool identity() const noexcept { return identity_; }

    Alignment alignment(std::size_t i) const noexcept {
        if (identity_) return {static_cast<uint32_t>(base_ + i), static_cast<uint32_t>(base_ + i + 1)};
        return alignments_[i];
    }
    // The original range that the rewritten bytes [start, end) came from. An empty range
    // maps to an empty range at the original position of `start`.
    Alignment original_range(std::size_t start, std::size_t end) const noexcept {
        if (start >= end) return empty_range(start);
        return {alignment(start).start, alignment(end - 1).end};
    }

    // Appends `other` (a later part of the same original text).
    void append(NormalizedString&& other);

    // Builds the next text; commit() replaces the string's text and alignment with it.
    class Rewrite {
    public:
        explicit Rewrite(NormalizedString& target);
        // Keeps the current bytes [start, end) unchanged, with their alignment.
        void keep(std::size_t start, std::size_t end);
        // Puts `bytes` in place of the current bytes [start, end) (start < end): every
        // byte written gets the range those bytes came from.
        void replace(std::size_t start, std::size_t end, std::string_view bytes);
        // The same, with the range of the last character of [start, end) alone, as the
        // peer aligns what replaces a match.
        void replace_last_char(std::size_t start, std::size_t end, std::string_view bytes);
        // Appends `bytes`, each with the original range given.
        void append(std::string_view bytes, Alignment range);
        // Inserts `bytes` that replace nothing, aligned with the current byte `at`
        // (at < size(): its range; at == size(): an empty range at the end of the last one).
        void insert(std::size_t at, std::string_view bytes);
        std::size_t size() const noexcept { return text_.size(); }
        void commit();

    private:
        NormalizedString& target_;
        std::string text_;
        std::vector<Alignment> alignments_;
    };

private:
    Alignment empty_range(std::size_t start) const noexcept;
    void materialise();

    std::string text_;
    std::vector<Alignment> alignments_;  // empty while identity_
    std::size_t base_ = 0;
    bool identity_ = true;
};

}  // namespace vellum
