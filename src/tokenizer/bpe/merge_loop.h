#pragma once
// Byte-pair merging of one pre-token.
//
// The pieces of a word of n bytes start as its n single bytes. Each step merges the
// adjacent pair of lowest rank, the leftmost among equal ranks, exactly one pair per
// step, until no adjacent pair has a rank. The caller's `rank_of` tells whether a pair
// merges, with which rank, and which value (a symbol or a token id) the merged piece
// carries, or kNoMerge for a pair that never merges. Every 32-bit rank merges, INT32_MAX
// included: kNoMerge is told apart by its value, which no merged piece carries.
//
// Words of up to kShortWord bytes (nearly all of them) keep their pieces in one small
// fixed array and rescan the pair ranks for the minimum: no allocation, no tree. Longer words
// keep pending pairs in a min-tree of fan-out 8 over the byte positions, keyed by
// (rank, position of the left piece): the root is the next merge, and a merge updates
// three leaves along their paths to the root. A long word costs O(n log n); neighbouring
// merges walk neighbouring paths, so long runs of one byte stay in cache.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tokenizer/huge_pages.h"

namespace vellum {

struct PairMerge {
    int32_t rank;
    uint32_t merged;  // value of the merged piece
};

// What rank_of returns for a pair that does not merge. A merged piece's value is a
// symbol, far below 2^32 - 1, or a token id that equals its rank; so no merge that
// happens has this rank and this value together.
inline constexpr PairMerge kNoMerge{std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max()};

constexpr bool merges(const PairMerge& merge) noexcept {
    return merge.rank != kNoMerge.rank || merge.merged != kNoMerge.merged;
}

// Minimum over keys, as a tree of fan-out 8: every group of eight nodes has a parent
// holding their minimum, up to a single root. Groups are padded with kNone so that a
// group's minimum is one fixed-width, vectorisable scan.
class MinTree {
public:
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();

    // Resets to `leaves` leaves. Fill them with leaf(), then call build().
    void reset(std::size_t leaves);
    int64_t& leaf(std::size_t i) { return nodes_[i]; }
    void build();
    int64_t min() const { return nodes_[level_begin_[levels_ - 1]]; }

    void update(std::size_t i, int64_t key) {
        int64_t old = nodes_[i];
        if (key == old) return;
        nodes_[i] = key;
        int64_t* const nodes = nodes_.data();
        for (std::size_t level = 1; level < levels_; ++level) {
            i /= kFanOut;
            int64_t& parent = nodes[level_begin_[level] + i];
            const int64_t previous = parent;
            if (key < previous) {
                parent = key;  // a smaller key simply takes over
            } else if (old != previous) {
                return;  // the changed child was not the minimum: nothing above changes
            } else {
                parent = min_of_group(level_begin_[level - 1] + i * kFanOut);
                if (parent == previous) return;
            }
            old = previous;
            key = parent;
        }
    }

    // update() for the leaf that holds the minimum of the whole tree. When the group
    // minimum found on the way up has the removed key's rank, it is the next pair of
    // that rank to the right, and so the new minimum everywhere above: the rest of the
    // path is set without scanning. A run of merges of one rank then costs one scan each.
    void replace_min(std::size_t i, int64_t key) {
        const int64_t removed = nodes_[i];
        nodes_[i] = key;
        int64_t* const nodes = nodes_.data();
        std::size_t level = 1;
        for (; level < levels_; ++level) {
            i /= kFanOut;
            // kNone shares its high word with the keys of rank INT32_MAX, yet is no pair.
            if (key >= removed && (key == kNone || (key >> 32) != (removed >> 32))) {
                key = min_of_group(level_begin_[level - 1] + i * kFanOut);
                nodes[level_begin_[level] + i] = key;
                continue;
            }
            break;
        }
        // Once the key is known to be the new minimum, the rest of the path just takes it.
        for (; level < levels_; ++level) {
            nodes[level_begin_[level] + i] = key;
            i /= kFanOut;
        }
    }

private:
    static constexpr std::size_t kFanOut = 8;

    int64_t min_of_group(std::size_t first) const {
        const int64_t* group = &nodes_[first];
        const int64_t a = std::min(group[0], group[1]);
        const int64_t b = std::min(group[2], group[3]);
        const int64_t c = std::min(group[4], group[5]);
        const int64_t d = std::min(group[6], group[7]);
        return std::min(std::min(a, b), std::min(c, d));
    }

    // Fan-out 8 over fewer than 2^32 leaves needs at most twelve levels, root included.
    static constexpr std::size_t kMaxLevels = 16;

    std::vector<int64_t, HugePageAllocator<int64_t>> nodes_;  // every level, leaves first, root last
    // Where each level starts, the root's last; a fixed array, so that the walks up the
    // tree keep it in registers and cache rather than reloading a vector's bounds.
    std::array<std::size_t, kMaxLevels> level_begin_{};
    std::size_t levels_ = 0;
};

// Pair merges remembered by the values of the two pieces, for a caller whose merges
// depend on nothing else. A long word repeats few distinct pairs many times (a run of
// one character has a handful), and this settles them without another lookup.
// Direct-mapped; a conflict just replaces the entry. Empty until first used.
class PairMergeCache {
public:
    template <class Compute>
    PairMerge get(uint32_t left, uint32_t right, Compute&& compute) {
        if (entries_.empty()) entries_.resize(kEntries);
        const uint64_t key = uint64_t{left} << 32 | right;
        Entry& entry = entries_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kEntryBits)];
        if (entry.key != key) {
            entry.merge = compute();
            entry.key = key;
        }
        return entry.merge;
    }

private:
    static constexpr unsigned kEntryBits = 12;
    static constexpr std::size_t kEntries = std::size_t{1} << kEntryBits;
    struct Entry {
        uint64_t key = ~uint64_t{0};  // no pair: values are below 2^32 - 1
        PairMerge merge{};
    };
    std::vector<Entry> entries_;
};

class MergeState {
public:
    static constexpr std::size_t kMaxWord = std::numeric_limits<uint32_t>::max() - 1;
    static constexpr std::size_t kShortWord = 32;

    // Starts a word of n > 0 bytes; set value(i) for every byte, then merge().
    void reset(std::size_t n) {
        if (n > kMaxWord) throw std::length_error("pre-token longer than 4 GiB");
        n_ = static_cast<uint32_t>(n);
        if (n > kShortWord) pieces_.resize(n);
    }
    uint32_t& value(std::size_t i) { return is_short() ? short_[i].value : pieces_[i].value; }

    // rank_of(left_start, right_end, left_value, right_value) -> PairMerge
    template <class RankOf>
    void merge(RankOf&& rank_of) {
        if (is_short()) {
            merge_short(rank_of);
        } else {
            merge_long(rank_of);
        }
    }

    bool is_long() const noexcept { return !is_short(); }
    PairMergeCache& pair_cache() noexcept { return pair_cache_; }

    // Calls visit(value) for every final piece, in order.
    template <class Visit>
    void for_each_piece(Visit&& visit) const {
        if (is_short()) {
            for (uint32_t k = 0; k < short_count_; ++k) visit(short_[k].value);
            return;
        }
        // A linear scan rather than a walk along `next`, whose dependent loads stall on
        // long words.
        for (uint32_t i = 0; i < n_; ++i) {
            if (pieces_[i].next != kMergedAway) visit(pieces_[i].value);
        }
    }

    // Calls visit(start, value) for every final piece, in order: `start` is the position
    // of its first initial piece.
    template <class Visit>
    void for_each_piece_at(Visit&& visit) const {
        if (is_short()) {
            for (uint32_t k = 0; k < short_count_; ++k) visit(short_[k].start, short_[k].value);
            return;
        }
        for (uint32_t i = 0; i < n_; ++i) {
            if (pieces_[i].next != kMergedAway) visit(i, pieces_[i].value);
        }
    }

private:
    static constexpr uint32_t kMergedAway = std::numeric_limits<uint32_t>::max();

    bool is_short() const noexcept { return n_ <= kShortWord; }

    // A pair that does not merge ranks after every rank, INT32_MAX included.
    static constexpr int64_t kNoRank = std::numeric_limits<int64_t>::max();

    // A piece of a short word, and the pair it starts with the piece after it.
    struct ShortPiece {
        uint32_t start;
        uint32_t value;
        int64_t rank;     // rank of the pair, or kNoRank
        uint32_t merged;  // value of the pair merged
    };

    // The pieces are short_[0, count), in order; short_[count] marks the word's end.
    template <class RankOf>
    void merge_short(RankOf& rank_of) {
        ShortPiece* pieces = short_.data();
        uint32_t count = n_;
        for (uint32_t k = 0; k <= count; ++k) pieces[k].start = k;
        const auto rank_pair = [&](uint32_t k) {
            const PairMerge merge = rank_of(pieces[k].start, pieces[k + 2].start, pieces[k].value, pieces[k + 1].value);
            pieces[k].rank = merges(merge) ? merge.rank : kNoRank;
            pieces[k].merged = merge.merged;
        };
        for (uint32_t k = 0; k + 1 < count; ++k) rank_pair(k);
        while (count > 1) {
            // Which pair is lowest varies from word to word: selects, not branches.
            uint32_t best = 0;
            int64_t lowest = pieces[0].rank;
            for (uint32_t k = 1; k + 1 < count; ++k) {
                const bool lower = pieces[k].rank < lowest;
                lowest = lower ? pieces[k].rank : lowest;
                best = lower ? k : best;
            }
            if (lowest == kNoRank) break;
            // Piece best + 1 joins piece best; the pieces after it, and the end, move down.
            pieces[best].value = pieces[best].merged;
            std::memmove(&pieces[best + 1], &pieces[best + 2], (count - best - 1) * sizeof(ShortPiece));
            --count;
            if (best + 1 < count) rank_pair(best);
            if (best > 0) rank_pair(best - 1);
        }
        short_count_ = count;
    }

    template <class RankOf>
    void merge_long(RankOf& rank_of) {
        for (uint32_t i = 0; i < n_; ++i) {
            pieces_[i].next = i + 1;
            pieces_[i].prev = i - 1;
        }
        tree_.reset(n_);
        for (uint32_t i = 0; i + 1 < n_; ++i) tree_.leaf(i) = pair_key(i, rank_of);
        tree_.build();

        for (int64_t key = tree_.min(); key != MinTree::kNone; key = tree_.min()) {
            const uint32_t left = static_cast<uint32_t>(key);
            Piece& piece = pieces_[left];
            const uint32_t right = piece.next;
            const uint32_t after = pieces_[right].next;
            piece.value = piece.merged;
            piece.next = after;
            pieces_[right].next = kMergedAway;
            if (after < n_) pieces_[after].prev = left;
            tree_.update(right, MinTree::kNone);  // never the minimum: that is `left`
            tree_.replace_min(left, after < n_ ? pair_key(left, rank_of) : MinTree::kNone);
            if (left != 0) tree_.update(piece.prev, pair_key(piece.prev, rank_of));
        }
    }

    // The piece that starts at a byte position of a long word; only the starts of pieces
    // are live.
    struct Piece {
        uint32_t next;    // start of the next piece (n at the last), kMergedAway once merged
        uint32_t prev;    // start of the previous piece
        uint32_t value;   // the piece's symbol or token id
        uint32_t merged;  // value of this piece merged with the next one
    };

    // Key of the pair whose left piece starts at `left`, which must have a right neighbour:
    // (rank, left) ordered as one signed 64-bit integer.
    template <class RankOf>
    int64_t pair_key(uint32_t left, RankOf& rank_of) {
        Piece& piece = pieces_[left];
        const uint32_t right = piece.next;
        const PairMerge merge = rank_of(left, pieces_[right].next, piece.value, pieces_[right].value);
        if (!merges(merge)) return MinTree::kNone;
        piece.merged = merge.merged;
        return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(merge.rank)) << 32) + left;
    }

    uint32_t n_ = 0;
    uint32_t short_count_ = 0;
    std::array<ShortPiece, kShortWord + 1> short_;
    std::vector<Piece, HugePageAllocator<Piece>> pieces_;
    MinTree tree_;
    PairMergeCache pair_cache_;
};

}  // namespace vellum
