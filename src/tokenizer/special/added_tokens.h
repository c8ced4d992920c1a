#pragma once
// Added tokens: strings such as "<|endoftext|>" or "[SEP]" that stand for one id wherever
// they occur in a text. One matcher serves both tokenizer families: it finds the
// tokens' strings with TokenMatcher (token_matcher.h), leftmost-longest in one pass, and
// applies the flags HuggingFace tokenizers gives an added token:
//
//   single_word  a match with a word character (Unicode \w: letters, marks, Nd, Nl,
//                Pc, ZWJ/ZWNJ and the circled and squared Latin letters) right before
//                or after it is passed over; the search still resumes after it;
//   lstrip       the match takes the whitespace (White_Space) before it, back to the end
//                of the previous match;
//   rstrip       the match takes the whitespace after it.
//
// What is searched for is each token's content, unless the tokens come with patterns of
// their own (a normalised form of the content, say). `normalized` and `special` are
// only carried here: the tokenizer decides which text a matcher runs on, and whether
// decoding keeps a token.
//
// Built once and only read afterwards; split() keeps its state on the stack.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/special/token_matcher.h"

namespace vellum {

struct AddedToken {
    std::string content;
    int32_t id = 0;
    bool special = true;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

// A call's choice of the special tokens to match: all the tokenizer knows, or these
// names (token contents).
struct AllowedSpecial {
    bool all = false;
    std::vector<std::string> names;
    bool none() const noexcept { return !all && names.empty(); }
};

// The character tests the flags use. Invalid UTF-8 is neither a word character nor
// whitespace.
bool is_word_char_before(std::string_view text, std::size_t pos) noexcept;
bool is_word_char_at(std::string_view text, std::size_t pos) noexcept;
std::size_t whitespace_start_before(std::string_view text, std::size_t pos) noexcept;
std::size_t whitespace_end_after(std::string_view text, std::size_t pos) noexcept;

class AddedTokenMatcher {
public:
    AddedTokenMatcher() = default;
    // Tokens with empty content are left out.
    explicit AddedTokenMatcher(std::vector<AddedToken> tokens) : AddedTokenMatcher(std::move(tokens), {}) {}
    // patterns[i], where given, is what is searched for in place of tokens[i].content.
    AddedTokenMatcher(std::vector<AddedToken> tokens, const std::vector<std::string>& patterns) {
        std::vector<std::string_view> searched;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i].content.empty()) continue;
            searched_.push_back(i < patterns.size() ? patterns[i] : tokens[i].content);
            tokens_.push_back(std::move(tokens[i]));
        }
        for (const std::string& s : searched_) searched.push_back(s);
        matcher_ = TokenMatcher(searched);
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            flags_ |= tokens_[i].single_word || tokens_[i].lstrip || tokens_[i].rstrip;
            by_id_.push_back(static_cast<uint32_t>(i));
        }
        std::stable_sort(by_id_.begin(), by_id_.end(), [&](uint32_t a, uint32_t b) { return tokens_[a].id < tokens_[b].id; });
    }

    bool empty() const noexcept { return matcher_.empty(); }

    // The added token with this id (the first of the list's if several share it), or null.
    const AddedToken* find_id(int32_t id) const noexcept {
        const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                         [&](uint32_t token, int32_t wanted) { return tokens_[token].id < wanted; });
        return it != by_id_.end() && tokens_[*it].id == id ? &tokens_[*it] : nullptr;
    }

    const std::vector<AddedToken>& tokens() const noexcept { return tokens_; }

    // Calls on_text(stretch) for the text between matches, empty stretches left out, and
    // on_token(id) for each match, in order.
    template <class OnText, class OnToken>
    void split(std::string_view text, OnText&& on_text, OnToken&& on_token) const {
        for_each_span(
            text, [&](std::size_t start, std::size_t end) { on_text(text.substr(start, end - start)); },
            [&](const AddedToken& token, std::size_t, std::size_t) { on_token(token.id); });
    }

    // The same split by byte ranges: on_text(start, end) for each non-empty stretch
    // between matches, on_token(token, start, end) for each match, the whitespace that
    // lstrip and rstrip take included in its range.
    template <class OnText, class OnToken>
    void for_each_span(std::string_view text, OnText&& on_text, OnToken&& on_token) const {
        std::size_t done = 0;
        matcher_.for_each_match(text, [&](std::size_t start, std::size_t end, std::size_t index) {
            const AddedToken& token = tokens_[index];
            if (flags_) {
                if (token.single_word && (is_word_char_before(text, start) || is_word_char_at(text, end))) return;
                if (token.lstrip) start = std::max(whitespace_start_before(text, start), done);
                if (token.rstrip) end = whitespace_end_after(text, end);
            }
            if (start > done) on_text(done, start);
            on_token(token, start, end);
            done = std::max(done, end);
        });
        if (done < text.size()) on_text(done, text.size());
    }

private:
    std::vector<AddedToken> tokens_;
    std::vector<std::string> searched_;
    std::vector<uint32_t> by_id_;  // indices into tokens_, by id
    TokenMatcher matcher_;
    bool flags_ = false;  // some token has single_word, lstrip or rstrip
};

}  // namespace vellum
