#include "tokenizer/wordpiece/wordpiece_trie.h"

#include <limits>
#include <stdexcept>

namespace vellum {

WordPieceTrie::WordPieceTrie() { root_edges_.fill(Edge{}); }

void WordPieceTrie::reserve(std::size_t byte_count) {
    // Tokens share most of their prefixes: a real vocabulary has about one edge per three
    // or four bytes. Sizing for every byte would spread the table past the cache it is
    // read from; sizing low costs one doubling.
    edges_.reserve(byte_count / 4);
}

void WordPieceTrie::set_edge(int32_t node, unsigned char byte, Edge edge) {
    if (node == root()) {
        root_edges_[byte] = edge;
    } else {
        edges_.assign(edge_key(node, byte), edge);
    }
}

void WordPieceTrie::insert(std::string_view token, int32_t id) {
    int32_t node = root();
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto byte = static_cast<unsigned char>(token[i]);
        const bool last = i + 1 == token.size();
        Edge edge = edge_from(node, byte);
        if (edge.child == kNoNode) {
            if (node_count_ == std::numeric_limits<int32_t>::max()) {
                throw std::length_error("vocabulary too large for a 32-bit trie");
            }
            edge.child = node_count_++;
            if (last) edge.token_id = id;
            set_edge(node, byte, edge);
        } else if (last) {
            edge.token_id = id;
            set_edge(node, byte, edge);
        }
        node = edge.child;
    }
}

int32_t WordPieceTrie::walk(int32_t from, std::string_view path) const noexcept {
    int32_t node = from;
    for (const char c : path) {
        if (node == kNoNode) break;
        node = edge_from(node, static_cast<unsigned char>(c)).child;
    }
    return node;
}

}  // namespace vellum
