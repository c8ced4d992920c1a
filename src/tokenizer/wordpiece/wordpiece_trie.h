#pragma once
// Byte trie over a WordPiece vocabulary, for greedy longest-match-first cutting.
//
// Every token is a path from the root; a node that ends a token holds its id, the last
// id given to those bytes winning, as in the vocabulary's own table. longest_match()
// returns the longest token that starts a given text, walking each byte once, so a
// position costs at most the length of the longest token instead of one hash lookup
// per candidate length. Filled once by insert(), only read afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/flat_map.h"

namespace vellum {

class WordPieceTrie {
public:
    static constexpr int32_t kNoNode = -1;
    static constexpr int32_t kNoToken = -1;

    struct Match {
        std::size_t length = 0;  // bytes of the text the token covers; 0 when none
        int32_t id = kNoToken;
    };

    WordPieceTrie();

    void insert(std::string_view token, int32_t id);
    // Room for the edges of a vocabulary file of `byte_count` bytes.
    void reserve(std::size_t byte_count);

    static constexpr int32_t root() noexcept { return 0; }
    // The node reached from `from` by the bytes of `path`, or kNoNode.
    int32_t walk(int32_t from, std::string_view path) const noexcept;

    // The longest token that is the bytes below `from` followed by a non-empty prefix of
    // `text`. `from` itself never counts, so the match covers at least one byte of text.
    // With AtBoundary, only tokens that end where a UTF-8 character ends count.
    template <bool AtBoundary = false>
    Match longest_match(int32_t from, std::string_view text) const noexcept {
        Match best;
        int32_t node = from;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const Edge edge = edge_from(node, static_cast<unsigned char>(text[i]));
            if (edge.child == kNoNode) break;
            bool ends = edge.token_id != kNoToken;
            if constexpr (AtBoundary) {
                ends = ends && (i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80);
            }
            if (ends) best = Match{i + 1, edge.token_id};
            node = edge.child;
        }
        return best;
    }

private:
    // The token id of a node sits on the edge into it, so one probe per byte tells both
    // where the walk goes and whether a token ends there.
    struct Edge {
        int32_t child = kNoNode;
        int32_t token_id = kNoToken;
    };

    Edge edge_from(int32_t node, unsigned char byte) const noexcept {
        if (node == root()) return root_edges_[byte];
        const Edge* edge = edges_.find(edge_key(node, byte));
        return edge == nullptr ? Edge{} : *edge;
    }
    void set_edge(int32_t node, unsigned char byte, Edge edge);
    static uint64_t edge_key(int32_t node, unsigned char byte) noexcept {
        return (static_cast<uint64_t>(node) << 8) | byte;
    }

    // Every word starts at the root, so its edges sit in a direct table.
    std::array<Edge, 256> root_edges_;
    FlatIntMap<Edge> edges_;  // (node << 8 | byte) -> edge, below the root
    int32_t node_count_ = 1;
};

}  // namespace vellum
