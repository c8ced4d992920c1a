#include "merge_loop.h"

#include <algorithm>

namespace vellum {

void MinTree::reset(std::size_t leaves) {
    level_begin_.clear();
    level_begin_.push_back(0);
    std::size_t total = leaves;
    for (std::size_t size = leaves; size > 1;) {
        size = (size + kFanOut - 1) / kFanOut;
        level_begin_.push_back(total);
        total += size;
    }
    level_begin_.push_back(total);
    nodes_.assign(total, kNone);
}

uint64_t MinTree::min_of_children(std::size_t level, std::size_t parent) const {
    const std::size_t first = level_begin_[level - 1] + parent * kFanOut;
    const std::size_t last = std::min(first + kFanOut, level_begin_[level]);
    uint64_t best = kNone;
    for (std::size_t i = first; i < last; ++i) best = std::min(best, nodes_[i]);
    return best;
}

void MinTree::build() {
    for (std::size_t level = 1; level + 1 < level_begin_.size(); ++level) {
        const std::size_t size = level_begin_[level + 1] - level_begin_[level];
        for (std::size_t parent = 0; parent < size; ++parent) {
            nodes_[level_begin_[level] + parent] = min_of_children(level, parent);
        }
    }
}

void MinTree::update(std::size_t i, uint64_t key) {
    nodes_[i] = key;
    for (std::size_t level = 1; level + 1 < level_begin_.size(); ++level) {
        i /= kFanOut;
        const uint64_t best = min_of_children(level, i);
        uint64_t& node = nodes_[level_begin_[level] + i];
        if (node == best) return;  // nothing above can change
        node = best;
    }
}

}  // namespace vellum
