#include "tokenizer/special/token_matcher.h"

#include <algorithm>
#include <deque>
#include <map>

namespace vellum {

TokenMatcher::TokenMatcher(const std::vector<std::string_view>& strings) {
    // The trie first, with ordered children so that edges_ can be laid out per node.
    std::vector<std::map<unsigned char, uint32_t>> children(1);
    nodes_.emplace_back();
    for (std::size_t index = 0; index < strings.size(); ++index) {
        const std::string_view s = strings[index];
        if (s.empty()) continue;
        uint32_t state = kRoot;
        for (const char c : s) {
            const auto byte = static_cast<unsigned char>(c);
            auto found = children[state].find(byte);
            if (found == children[state].end()) {
                const auto next = static_cast<uint32_t>(nodes_.size());
                nodes_.emplace_back();
                nodes_.back().depth = nodes_[state].depth + 1;
                children.emplace_back();
                found = children[state].emplace(byte, next).first;
            }
            state = found->second;
        }
        if (nodes_[state].out_length == 0) {  // an equal string given earlier keeps it
            nodes_[state].out_length = static_cast<uint32_t>(s.size());
            nodes_[state].out_index = static_cast<uint32_t>(index);
        }
    }
    for (uint32_t state = 0; state < nodes_.size(); ++state) {
        nodes_[state].first_edge = static_cast<uint32_t>(edges_.size());
        nodes_[state].edge_count = static_cast<uint32_t>(children[state].size());
        for (const auto& [byte, target] : children[state]) edges_.push_back({byte, target});
    }
    root_next_.fill(kRoot);
    for (const auto& [byte, target] : children[kRoot]) {
        root_next_[byte] = target;
        ++distinct_starts_;
        only_start_ = static_cast<char>(byte);
    }

    // Failure links breadth first; a node that ends no string of its own reports the
    // longest one its failure chain ends, which is the longest string ending there.
    std::deque<uint32_t> queue;
    for (const auto& [byte, target] : children[kRoot]) queue.push_back(target);
    while (!queue.empty()) {
        const uint32_t state = queue.front();
        queue.pop_front();
        for (const auto& [byte, target] : children[state]) {
            uint32_t fail = nodes_[state].fail;
            uint32_t next = kNone;
            while (true) {
                next = fail == kRoot ? root_next_[byte] : child(fail, byte);
                if (next != kNone || fail == kRoot) break;
                fail = nodes_[fail].fail;
            }
            nodes_[target].fail = next == kNone ? kRoot : next;
            if (nodes_[target].out_length == 0) {
                nodes_[target].out_length = nodes_[nodes_[target].fail].out_length;
                nodes_[target].out_index = nodes_[nodes_[target].fail].out_index;
            }
            queue.push_back(target);
        }
    }
}

}  // namespace vellum
