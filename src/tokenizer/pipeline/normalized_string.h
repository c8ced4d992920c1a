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
//     base().
//
// The alignment is kept as runs, not per byte: a rewrite keeps most bytes as they are
// and writes a few new ones, so its alignment is a few stretches of kept bytes (byte k of
// the stretch from original byte start + k) between stretches of new bytes that all
// share one range. A run costs 12 bytes however long it is; a per-byte table cost 8
// bytes a byte, in memory written, copied by every step and read back per token.
// Lookups are cheapest in increasing order: each starts from the run the last one found
// (a hint kept inside, so one NormalizedString is read by one thread at a time).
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

// Bytes of the rewritten text up to `end` (from the end of the run before): kept bytes,
// byte k of them from original byte start + k (original_end == kShifted), or new bytes
// that all come from [start, original_end).
struct AlignmentRun {
    static constexpr uint32_t kShifted = UINT32_MAX;
    uint32_t end = 0;
    uint32_t start = 0;
    uint32_t original_end = kShifted;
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
    // Whether the alignment is still the identity shifted by base().
    bool identity() const noexcept {
        return runs_.empty() ||
               (runs_.size() == 1 && runs_[0].original_end == AlignmentRun::kShifted && runs_[0].start == base_);
    }

    Alignment alignment(std::size_t i) const noexcept {
        const std::size_t r = run_of(i);
        const AlignmentRun& run = runs_[r];
        if (run.original_end != AlignmentRun::kShifted) return {run.start, run.original_end};
        const auto at = static_cast<uint32_t>(run.start + (i - run_begin(r)));
        return {at, at + 1};
    }
    // The original range that the rewritten bytes [start, end) came from. An empty range
    // maps to an empty range at the original position of `start`.
    Alignment original_range(std::size_t start, std::size_t end) const noexcept {
        if (start >= end) return empty_range(start);
        const uint32_t first = alignment(start).start;
        return {first, alignment(end - 1).end};
    }

    // original_range() for a reader that goes through the text once, in increasing order
    // (the tokens of one pass): it walks the runs forward from where it stood, and keeps
    // its place in itself. An earlier position costs a search; the string must not change.
    class Cursor {
    public:
        explicit Cursor(const NormalizedString& text) noexcept : text_(text) {}
        Alignment original_range(std::size_t start, std::size_t end) noexcept {
            if (start >= end) return text_.empty_range(start);
            seek(start);
            const AlignmentRun* run = &text_.runs_[run_];
            const bool shifted = run->original_end == AlignmentRun::kShifted;
            const auto first = static_cast<uint32_t>(shifted ? run->start + (start - begin_) : run->start);
            seek(end - 1);
            run = &text_.runs_[run_];
            if (run->original_end != AlignmentRun::kShifted) return {first, run->original_end};
            return {first, static_cast<uint32_t>(run->start + (end - 1 - begin_) + 1)};
        }

    private:
        void seek(std::size_t i) noexcept {
            if (i < begin_) {
                run_ = text_.search_run(i);
                begin_ = text_.run_begin(run_);
            }
            while (text_.runs_[run_].end <= i) begin_ = text_.runs_[run_++].end;
        }

        const NormalizedString& text_;
        std::size_t run_ = 0;
        std::size_t begin_ = 0;
    };

    // Appends `other` (a later part of the same original text).
    void append(NormalizedString&& other);
    // The bytes [start, end) of text() (start <= end <= size()) with their alignment.
    NormalizedString slice(std::size_t start, std::size_t end) const;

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
        std::vector<AlignmentRun> runs_;
    };

private:
    Alignment empty_range(std::size_t start) const noexcept;
    std::size_t run_begin(std::size_t r) const noexcept { return r == 0 ? 0 : runs_[r - 1].end; }
    // The run that holds byte i (< size()), starting from the hint.
    std::size_t run_of(std::size_t i) const noexcept {
        std::size_t r = hint_;
        if (r < runs_.size() && i >= run_begin(r)) {
            if (i < runs_[r].end) return r;
            if (r + 1 < runs_.size() && i < runs_[r + 1].end) return hint_ = r + 1;
        }
        return hint_ = search_run(i);
    }
    std::size_t search_run(std::size_t i) const noexcept;
    // Appends the alignment of bytes [start, end) (start < end <= size()) to `into`.
    void copy_runs(std::size_t start, std::size_t end, std::vector<AlignmentRun>& into) const;
    // Appends `length` bytes (> 0) aligned from `start` as AlignmentRun says, joining the
    // last run where the two say the same.
    static void push_run(std::vector<AlignmentRun>& runs, std::size_t length, uint32_t start, uint32_t original_end);

    std::string text_;
    std::vector<AlignmentRun> runs_;
    std::size_t base_ = 0;
    mutable std::size_t hint_ = 0;
};

}  // namespace vellum
