#pragma once
// TokenMatcher: finds a fixed set of byte strings in a text in one left-to-right pass
// (an Aho-Corasick automaton), with leftmost-longest semantics: of the matches that
// start earliest, the longest wins; the search resumes where it ends, so matches never
// overlap. Where two strings are equal, the one given first is reported.
//
// The scan costs O(text + matches * longest string): after a match is settled, at
// most the bytes it looked ahead by are read again. While no string is partly matched,
// the bytes that cannot begin one are skipped with memchr (one distinct first byte, as
// in "<|...|>" tokens) or a byte table.
//
// Built once and only read afterwards; for_each_match keeps its state on the stack.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vellum {

class TokenMatcher {
public:
    TokenMatcher() = default;
    // Empty strings are never matched.
    explicit TokenMatcher(const std::vector<std::string_view>& strings);

    bool empty() const noexcept { return distinct_starts_ == 0; }

    // Calls on_match(start, end, index) for each match, in text order, where `index`
    // is the string's position in the constructor's list. An on_match that returns bool
    // stops the search by returning false.
    template <class OnMatch>
    void for_each_match(std::string_view text, OnMatch&& on_match) const {
        const std::size_t n = text.size();
        std::size_t i = 0;
        while (i < n) {
            i = next_start(text, i);
            if (i >= n) return;
            // Scan from a possible start until the leftmost-longest match there, or
            // until nothing is partly matched any more.
            uint32_t state = kRoot;
            bool found = false;
            std::size_t best_start = 0, best_end = 0;
            uint32_t best_index = 0;
            std::size_t j = i;
            for (; j < n; ++j) {
                state = step(state, static_cast<unsigned char>(text[j]));
                const Node& node = nodes_[state];
                // Nothing partly matched reaches back to the best match's start: it is final.
                if (found && j + 1 - node.depth > best_start) break;
                if (node.out_length != 0) {
                    const std::size_t start = j + 1 - node.out_length;
                    if (!found || start <= best_start) {
                        found = true;
                        best_start = start;
                        best_end = j + 1;
                        best_index = node.out_index;
                    }
                }
                if (state == kRoot && !found) break;
            }
            if (!found) {
                i = j + 1;
                continue;
            }
            if constexpr (std::is_same_v<decltype(on_match(best_start, best_end, std::size_t{})), bool>) {
                if (!on_match(best_start, best_end, static_cast<std::size_t>(best_index))) return;
            } else {
                on_match(best_start, best_end, static_cast<std::size_t>(best_index));
            }
            i = best_end;
        }
    }

private:
    static constexpr uint32_t kRoot = 0;
    struct Node {
        uint32_t first_edge = 0;  // into edges_, sorted by byte
        uint32_t edge_count = 0;
        uint32_t fail = kRoot;
        uint32_t depth = 0;
        uint32_t out_length = 0;  // the longest string that ends here, 0 for none
        uint32_t out_index = 0;
    };
    struct Edge {
        unsigned char byte;
        uint32_t target;
    };

    uint32_t child(uint32_t state, unsigned char byte) const noexcept {
        const Node& node = nodes_[state];
        const Edge* first = edges_.data() + node.first_edge;
        for (uint32_t k = 0; k < node.edge_count; ++k) {
            if (first[k].byte == byte) return first[k].target;
        }
        return kNone;
    }

    uint32_t step(uint32_t state, unsigned char byte) const noexcept {
        while (state != kRoot) {
            const uint32_t next = child(state, byte);
            if (next != kNone) return next;
            state = nodes_[state].fail;
        }
        return root_next_[byte];
    }

    std::size_t next_start(std::string_view text, std::size_t pos) const noexcept {
        if (distinct_starts_ == 1) {
            const void* found = std::memchr(text.data() + pos, only_start_, text.size() - pos);
            return found == nullptr ? text.size()
                                    : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        }
        while (pos < text.size() && root_next_[static_cast<unsigned char>(text[pos])] == kRoot) ++pos;
        return pos;
    }

    static constexpr uint32_t kNone = 0xFFFFFFFF;
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::array<uint32_t, 256> root_next_{};  // kRoot where no string begins with the byte
    int distinct_starts_ = 0;
    char only_start_ = 0;
};

}  // namespace vellum
