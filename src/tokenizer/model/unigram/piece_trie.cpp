#include "tokenizer/model/unigram/piece_trie.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

namespace vellum {

namespace {

struct Pending {
    int32_t node;
    std::size_t lo;  // the keys below this node: keys[lo, hi), all longer than depth
    std::size_t hi;
    std::size_t depth;
};

}  // namespace

PieceTrie::PieceTrie(std::vector<std::pair<std::string_view, int32_t>> keys) {
    std::erase_if(keys, [](const auto& key) { return key.first.empty(); });
    // Sorted by bytes; of equal keys only the one given last stays.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, int32_t>> unique;
    unique.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i + 1 < keys.size() && keys[i + 1].first == keys[i].first) continue;
        unique.push_back(keys[i]);
    }
    if (unique.empty()) return;

    // Free units form a doubly linked list in address order, so that the search for a
    // base visits free units only: on a large vocabulary most units are taken and a
    // plain scan would pass over them again for every node.
    std::vector<int32_t> next_free;
    std::vector<int32_t> prev_free;
    int32_t free_head = -1;
    int32_t free_tail = -1;
    const auto grow = [&](std::size_t size) {
        const std::size_t old = units_.size();
        if (size <= old) return;
        if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error("vocabulary too large for a 32-bit trie");
        }
        units_.resize(size);
        next_free.resize(size, -1);
        prev_free.resize(size, -1);
        for (std::size_t i = old; i < size; ++i) {
            const auto unit = static_cast<int32_t>(i);
            prev_free[i] = free_tail;
            if (free_tail >= 0) {
                next_free[static_cast<std::size_t>(free_tail)] = unit;
            } else {
                free_head = unit;
            }
            free_tail = unit;
        }
    };
    const auto take = [&](std::size_t unit) {
        const int32_t before = prev_free[unit];
        const int32_t after = next_free[unit];
        if (before >= 0) {
            next_free[static_cast<std::size_t>(before)] = after;
        } else {
            free_head = after;
        }
        if (after >= 0) {
            prev_free[static_cast<std::size_t>(after)] = before;
        } else {
            free_tail = before;
        }
    };
    grow(256);
    take(0);
    units_[0].check = -2;  // the root is nobody's child
    std::vector<unsigned char> labels;
    std::vector<std::size_t> starts;  // where each label's keys begin
    std::deque<Pending> queue{{0, 0, unique.size(), 0}};
    while (!queue.empty()) {
        const Pending at = queue.front();
        queue.pop_front();
        labels.clear();
        starts.clear();
        for (std::size_t i = at.lo; i < at.hi; ++i) {
            const auto byte = static_cast<unsigned char>(unique[i].first[at.depth]);
            if (labels.empty() || labels.back() != byte) {
                labels.push_back(byte);
                starts.push_back(i);
            }
        }
        starts.push_back(at.hi);

        // The first free unit that can hold the first child, with every other child's
        // unit free too; a base past the end always fits.
        std::size_t base = 0;
        for (int32_t unit = free_head;; unit = next_free[static_cast<std::size_t>(unit)]) {
            if (unit < 0) {
                base = std::max<std::size_t>(units_.size(), labels.front() + 1) - labels.front();
                break;
            }
            const auto position = static_cast<std::size_t>(unit);
            if (position <= labels.front()) continue;
            base = position - labels.front();
            bool fits = true;
            for (std::size_t k = 1; k < labels.size() && fits; ++k) {
                const std::size_t child = base + labels[k];
                fits = child >= units_.size() || units_[child].check == -1;
            }
            if (fits) break;
        }
        grow(base + 256);
        units_[at.node].base = static_cast<int32_t>(base);
        for (std::size_t k = 0; k < labels.size(); ++k) {
            const std::size_t child = base + labels[k];
            take(child);
            units_[child].check = at.node;
            std::size_t child_lo = starts[k];
            const std::size_t child_hi = starts[k + 1];
            // Keys are sorted, so the one that ends at the child comes first.
            if (unique[child_lo].first.size() == at.depth + 1) {
                units_[child].value = unique[child_lo].second;
                ++child_lo;
            }
            if (child_lo < child_hi) queue.push_back({static_cast<int32_t>(child), child_lo, child_hi, at.depth + 1});
        }
    }
    // Trailing free units only lengthen the array; a probe past the end stops a walk.
    while (units_.size() > 1 && units_.back().check == -1) units_.pop_back();
}

int32_t PieceTrie::find(std::string_view key) const noexcept {
    int32_t value = -1;
    for_each_prefix(key.data(), key.size(), [&](std::size_t length, int32_t v) {
        if (length == key.size()) value = v;
    });
    return value;
}

}  // namespace vellum
