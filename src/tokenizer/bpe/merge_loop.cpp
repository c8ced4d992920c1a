#include "tokenizer/bpe/merge_loop.h"

namespace vellum {

void MinTree::reset(std::size_t leaves) {
    levels_ = 0;
    std::size_t total = 0;
    for (std::size_t size = leaves;;) {
        level_begin_[levels_++] = total;
        if (size <= 1) {
            total += 1;  // the root
            break;
        }
        const std::size_t padded = (size + kFanOut - 1) / kFanOut * kFanOut;
        total += padded;
        size = padded / kFanOut;
    }
    nodes_.assign(total, kNone);
}

void MinTree::build() {
    for (std::size_t level = 1; level < levels_; ++level) {
        const std::size_t children = level_begin_[level] - level_begin_[level - 1];
        for (std::size_t parent = 0; parent * kFanOut < children; ++parent) {
            nodes_[level_begin_[level] + parent] =
                min_of_group(level_begin_[level - 1] + parent * kFanOut);
        }
    }
}

}  // namespace vellum
