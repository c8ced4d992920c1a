#pragma once
// TokenTable: a model's vocabulary both ways, token string -> id and id -> token string,
// as the models' token_to_id, id_to_token, vocab_size and for_each_token give it.
//
// Ids are 0 to 2^31-1. Ids of real vocabularies are dense from 0 and index a plain
// array; a table whose largest id is far above its size keeps the rest in a hash map.
// Of a repeated token the last id holds; of a repeated id, the last token. size() counts
// distinct tokens, as HuggingFace's get_vocab_size does. Built once, only read after.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tokenizer/flat_map.h"

namespace vellum {

class TokenTable {
public:
    TokenTable() = default;
    // The entries in order; later ones overwrite earlier ones as above.
    explicit TokenTable(const std::vector<std::pair<std::string, int32_t>>& entries) {
        std::size_t max_id = 0;
        for (const auto& entry : entries) max_id = std::max(max_id, static_cast<std::size_t>(entry.second));
        const bool dense = max_id < 2 * entries.size() + 1024;
        if (dense && !entries.empty()) {
            by_id_.resize(max_id + 1);
            by_id_present_.assign(max_id + 1, false);
        }
        ids_.reserve(entries.size());
        for (const auto& [token, id] : entries) {
            ids_.assign(token, id);
            if (dense) {
                by_id_[static_cast<std::size_t>(id)] = token;
                by_id_present_[static_cast<std::size_t>(id)] = true;
            } else {
                sparse_[id] = token;
            }
        }
    }

    std::optional<int32_t> token_to_id(std::string_view token) const {
        const int32_t* id = ids_.find(token);
        if (id == nullptr) return std::nullopt;
        return *id;
    }
    const int32_t* find(std::string_view token) const noexcept { return ids_.find(token); }
    const int32_t* find(std::string_view token, const KeyWords& words) const noexcept { return ids_.find(token, words); }
    const std::string* id_to_token(int32_t id) const {
        if (id < 0) return nullptr;
        const auto index = static_cast<std::size_t>(id);
        if (index < by_id_present_.size()) return by_id_present_[index] ? &by_id_[index] : nullptr;
        const auto found = sparse_.find(id);
        return found == sparse_.end() ? nullptr : &found->second;
    }
    std::size_t size() const noexcept { return ids_.size(); }
    std::size_t max_token_length() const noexcept { return ids_.max_key_length(); }
    // visit(token, id) for every token, in no particular order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        ids_.for_each(visit);
    }

private:
    ByteStringMap ids_;
    std::vector<std::string> by_id_;
    std::vector<bool> by_id_present_;
    std::unordered_map<int32_t, std::string> sparse_;
};

// The vocabulary calls of the model seam (model_token.h) for a model whose vocabulary is
// a TokenTable: a model derives from it and fills `tokens_` first.
class TokenTableModel {
public:
    std::optional<int32_t> token_to_id(std::string_view token) const { return tokens_.token_to_id(token); }
    const std::string* id_to_token(int32_t id) const { return tokens_.id_to_token(id); }
    std::size_t vocab_size() const noexcept { return tokens_.size(); }
    template <class Visit>
    void for_each_token(Visit&& visit) const {
        tokens_.for_each(visit);
    }

protected:
    explicit TokenTableModel(const std::vector<std::pair<std::string, int32_t>>& vocab) : tokens_(vocab) {}

    TokenTable tokens_;
};

}  // namespace vellum
