#pragma once
// FirstOccurrence: which of a set of strings occurs first in a text, the check behind
// encode's disallowed_special. The strings are any strings, known tokens or not.
//
// The leftmost occurrence wins, and of those that start there the longest; an empty
// string occurs at the start of every text, so it is found before anything else. Built
// once, then only read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/special/token_matcher.h"

namespace vellum {

class FirstOccurrence {
public:
    explicit FirstOccurrence(std::vector<std::string> strings) : strings_(std::move(strings)) {
        std::vector<std::string_view> views;
        for (std::size_t i = 0; i < strings_.size(); ++i) {
            if (strings_[i].empty() && !empty_) empty_ = i;
            views.push_back(strings_[i]);
        }
        matcher_ = TokenMatcher(views);
    }

    bool empty() const noexcept { return strings_.empty(); }

    // The string found first in `text`, or nullptr.
    const std::string* find(std::string_view text) const {
        if (empty_) return &strings_[*empty_];
        const std::string* found = nullptr;
        matcher_.for_each_match(text, [&](std::size_t, std::size_t, std::size_t index) {
            found = &strings_[index];
            return false;
        });
        return found;
    }

private:
    std::vector<std::string> strings_;
    std::optional<std::size_t> empty_;
    TokenMatcher matcher_;
};

}  // namespace vellum
