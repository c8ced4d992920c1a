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

    units_.resize(256);
    units_[0].check = -2;  // the root is nobody's child
    std::size_t first_free = 1;
    std::vector<unsigned char> labels;
    std::vector<std::size_t> starts;  // where each label's keys begin
    std::deque<Pending> queue{{0, 0, unique.size(), 0}};
    while (!queue.empty()) {
        const Pending at = queue.front();
        queue.pop_front();
        std::size_t lo = at.lo;
        labels.clear();
        starts.clear();
        for (std::size_t i = lo; i < at.hi; ++i) {
            const auto byte = static_cast<unsigned char>(unique[i].first[at.depth]);
            if (labels.empty() || labels.back() != byte) {
                labels.push_back(byte);
                starts.push_back(i);
            }
        }
        starts.push_back(at.hi);

        // The first base at or after the lowest free unit where every child fits.
        while (first_free < units_.size() && units_[first_free].check != -1) ++first_free;
        std::size_t base = first_free > labels.front() ? first_free - labels.front() : 1;
        for (;; ++base) {
            if (base + 256 > units_.size()) units_.resize(base + 256);
            bool fits = true;
            for (const unsigned char label : labels) {
                if (units_[base + label].check != -1) {
                    fits = false;
                    break;
                }
            }
            if (fits) break;
        }
        if (base + 256 > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error("vocabulary too large for a 32-bit trie");
        }
        units_[at.node].base = static_cast<int32_t>(base);
        for (std::size_t k = 0; k < labels.size(); ++k) {
            const std::size_t child = base + labels[k];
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
