#pragma once
// A double-array trie over byte strings, for the Viterbi search of the Unigram model:
// at each position the search needs every piece that starts there, and a double array
// gives each next byte in one probe of one array.
//
// Invariants: unit 0 is the root; a unit t is the child of s by byte c exactly when
// t == units[s].base + c and units[t].check == s, so a probe past the array or into a
// unit owned by another parent ends the walk. A unit's value is the value given to the
// key that ends there, or -1; for a key given twice the last value wins. Empty keys
// are ignored. Built once, only read after.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vellum {

class PieceTrie {
public:
    PieceTrie() = default;
    explicit PieceTrie(std::vector<std::pair<std::string_view, int32_t>> keys);

    // Calls found(length, value) for every key that is a prefix of text, shortest first.
    template <class Found>
    void for_each_prefix(const char* text, std::size_t size, Found&& found) const {
        const Unit* units = units_.data();
        const std::size_t count = units_.size();
        if (count == 0) return;
        int32_t node = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const std::size_t next = static_cast<std::size_t>(units[node].base) + static_cast<unsigned char>(text[i]);
            if (next >= count || units[next].check != node) return;
            node = static_cast<int32_t>(next);
            if (units[node].value >= 0) found(i + 1, units[node].value);
        }
    }

    // Whether some key starts with this byte.
    bool starts_with(unsigned char byte) const noexcept {
        if (units_.empty()) return false;
        const std::size_t next = static_cast<std::size_t>(units_[0].base) + byte;
        return next < units_.size() && units_[next].check == 0;
    }

    // The value of exactly `key`, or -1.
    int32_t find(std::string_view key) const noexcept;

    std::size_t unit_count() const noexcept { return units_.size(); }

private:
    struct Unit {
        int32_t base = 0;
        int32_t check = -1;  // the parent; -1 while free
        int32_t value = -1;
    };
    std::vector<Unit> units_;
};

}  // namespace vellum
