#pragma once
// Added tokens: strings such as "[SEP]" that stand for one id wherever they occur in the
// text as written, before any normalisation, so "[sep]" is no match. Matching is
// leftmost-longest: of the tokens found at the first position where any is found, the
// longest wins, and the search goes on after it.
//
// Built once and only read afterwards; split() keeps its state on the stack.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {

struct AddedToken {
    std::string content;
    int32_t id = 0;
    bool special = true;  // special tokens are left out of decoding
};

class AddedTokenMatcher {
public:
    AddedTokenMatcher() = default;
    explicit AddedTokenMatcher(std::vector<AddedToken> tokens) {
        for (AddedToken& token : tokens) {
            if (!token.content.empty()) tokens_.push_back(std::move(token));
        }
        // Longest first, so the first one that fits at a position is the longest there.
        std::stable_sort(tokens_.begin(), tokens_.end(),
                         [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
        for (const AddedToken& token : tokens_) {
            const auto first = static_cast<unsigned char>(token.content[0]);
            if (!starts_[first]) ++distinct_starts_;
            starts_[first] = true;
            only_start_ = static_cast<char>(first);
        }
        by_id_.resize(tokens_.size());
        for (std::size_t i = 0; i < tokens_.size(); ++i) by_id_[i] = &tokens_[i];
        std::stable_sort(by_id_.begin(), by_id_.end(), [](const AddedToken* a, const AddedToken* b) { return a->id < b->id; });
    }
    // The tokens point into tokens_, so a copy points into its own.
    AddedTokenMatcher(const AddedTokenMatcher& other) : AddedTokenMatcher(other.tokens_) {}
    AddedTokenMatcher(AddedTokenMatcher&&) noexcept = default;
    AddedTokenMatcher& operator=(const AddedTokenMatcher& other) { return *this = AddedTokenMatcher(other); }
    AddedTokenMatcher& operator=(AddedTokenMatcher&&) noexcept = default;

    // The added token with this id (the first of the file's if several share it), or null.
    const AddedToken* find_id(int32_t id) const noexcept {
        const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                         [](const AddedToken* token, int32_t wanted) { return token->id < wanted; });
        return it != by_id_.end() && (*it)->id == id ? *it : nullptr;
    }

    const std::vector<AddedToken>& tokens() const noexcept { return tokens_; }

    // Calls on_text(stretch) for the text between matches, empty stretches left out, and
    // on_token(id) for each match, in order.
    template <class OnText, class OnToken>
    void split(std::string_view text, OnText&& on_text, OnToken&& on_token) const {
        std::size_t done = 0;
        std::size_t pos = 0;
        while ((pos = next_start(text, pos)) < text.size()) {
            const AddedToken* match = match_at(text, pos);
            if (match == nullptr) {
                ++pos;
                continue;
            }
            if (pos > done) on_text(text.substr(done, pos - done));
            on_token(match->id);
            pos += match->content.size();
            done = pos;
        }
        if (done < text.size()) on_text(text.substr(done));
    }

private:
    std::size_t next_start(std::string_view text, std::size_t pos) const noexcept {
        if (distinct_starts_ == 0) return text.size();
        if (distinct_starts_ == 1) {
            const void* found = pos < text.size() ? std::memchr(text.data() + pos, only_start_, text.size() - pos) : nullptr;
            return found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        }
        while (pos < text.size() && !starts_[static_cast<unsigned char>(text[pos])]) ++pos;
        return pos;
    }

    const AddedToken* match_at(std::string_view text, std::size_t pos) const noexcept {
        const std::string_view rest = text.substr(pos);
        for (const AddedToken& token : tokens_) {
            if (rest.starts_with(token.content)) return &token;
        }
        return nullptr;
    }

    std::vector<AddedToken> tokens_;  // longest first
    std::vector<const AddedToken*> by_id_;
    std::array<bool, 256> starts_{};  // the first bytes of the tokens
    int distinct_starts_ = 0;
    char only_start_ = 0;
};

}  // namespace vellum
