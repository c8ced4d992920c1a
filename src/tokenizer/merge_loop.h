#pragma once
// Byte-pair merging of one pre-token.
//
// The pieces of a word of n bytes start as its n single bytes. Each step merges the
// adjacent pair of lowest rank, the leftmost among equal ranks, exactly one pair per
// step, until no adjacent pair has a rank. The caller's `rank_of` tells whether a pair
// merges, with which rank, and which value (a symbol or a token id) the merged piece
// carries. A rank of INT32_MAX never merges.
//
// Pending pairs sit in a min-tree of fan-out 8 over the byte positions, keyed by
// (rank, position of the left piece): the root is the next merge, and a merge updates
// three leaves along their paths to the root. A word costs O(n log n), and the walks of
// neighbouring merges share cache lines, so long runs of one byte stay fast.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vellum {

struct PairMerge {
    int32_t rank;
    uint32_t merged;  // value of the merged piece
};

class MinTree {
public:
    static constexpr uint64_t kNone = ~uint64_t{0};

    // Resets to `leaves` leaves. Fill them with leaf(), then call build().
    void reset(std::size_t leaves);
    uint64_t& leaf(std::size_t i) { return nodes_[i]; }
    void build();
    void update(std::size_t i, uint64_t key);
    uint64_t min() const { return nodes_[level_begin_.back() - 1]; }

private:
    static constexpr std::size_t kFanOut = 8;
    uint64_t min_of_children(std::size_t level, std::size_t parent) const;

    std::vector<uint64_t> nodes_;          // every level, leaves first, root last
    std::vector<std::size_t> level_begin_;  // where each level starts, then the end
};

class MergeState {
public:
    static constexpr std::size_t kMaxWord = std::numeric_limits<uint32_t>::max() - 1;

    // Starts a word of n > 0 bytes; set value(i) for every byte, then merge().
    void reset(std::size_t n) {
        if (n > kMaxWord) throw std::length_error("pre-token longer than 4 GiB");
        n_ = static_cast<uint32_t>(n);
        value_.resize(n);
        merged_.resize(n);
        next_.resize(n);
        prev_.resize(n);
    }
    uint32_t& value(std::size_t i) { return value_[i]; }

    // rank_of(left_start, right_end, left_value, right_value) -> std::optional<PairMerge>
    template <class RankOf>
    void merge(RankOf&& rank_of) {
        tree_.reset(n_);
        for (uint32_t i = 0; i < n_; ++i) {
            next_[i] = i + 1;
            prev_[i] = i - 1;
        }
        for (uint32_t i = 0; i + 1 < n_; ++i) tree_.leaf(i) = pair_key(i, rank_of);
        tree_.build();

        for (uint64_t key = tree_.min(); key != MinTree::kNone; key = tree_.min()) {
            const uint32_t left = static_cast<uint32_t>(key);
            const uint32_t right = next_[left];
            const uint32_t after = next_[right];
            value_[left] = merged_[left];
            next_[left] = after;
            if (after < n_) prev_[after] = left;
            tree_.update(right, MinTree::kNone);
            tree_.update(left, after < n_ ? pair_key(left, rank_of) : MinTree::kNone);
            if (left != 0) tree_.update(prev_[left], pair_key(prev_[left], rank_of));
        }
    }

    // Calls visit(value) for every final piece, in order.
    template <class Visit>
    void for_each_piece(Visit&& visit) const {
        for (uint32_t i = 0; i < n_; i = next_[i]) visit(value_[i]);
    }

private:
    // Key of the pair whose left piece starts at `left`, which must have a right neighbour.
    template <class RankOf>
    uint64_t pair_key(uint32_t left, RankOf& rank_of) {
        const uint32_t right = next_[left];
        const std::optional<PairMerge> merge =
            rank_of(left, next_[right], value_[left], value_[right]);
        if (!merge || merge->rank == std::numeric_limits<int32_t>::max()) return MinTree::kNone;
        merged_[left] = merge->merged;
        // Flipping the sign bit orders signed ranks as unsigned keys.
        const uint64_t rank_bits = static_cast<uint32_t>(merge->rank) ^ 0x80000000u;
        return (rank_bits << 32) | left;
    }

    uint32_t n_ = 0;
    std::vector<uint32_t> value_;   // value of the piece starting at each byte
    std::vector<uint32_t> merged_;  // value that the pair starting there merges into
    std::vector<uint32_t> next_;    // start of the next piece (n at the last)
    std::vector<uint32_t> prev_;    // start of the previous piece
    MinTree tree_;
};

}  // namespace vellum
