// Token bytes one by one: the lookups behind tiktoken's surface (bpe_tokenizer.h).

#include <algorithm>

#include "tokenizer/bpe/bpe_tokenizer.h"

namespace vellum {

std::optional<int32_t> BPETokenizer::token_id(std::string_view bytes) const {
    if (const int32_t* id = vocab_.find(bytes)) return *id;
    for (const AddedToken& token : special_tokens_) {
        if (token.content == bytes) return token.id;
    }
    return std::nullopt;
}

int32_t BPETokenizer::max_token_value() const noexcept {
    int32_t largest = id_to_token_.max_id();
    for (const AddedToken& token : special_tokens_) largest = std::max(largest, token.id);
    return largest;
}

std::vector<std::string> BPETokenizer::ordinary_token_bytes() const {
    std::vector<std::string> tokens;
    tokens.reserve(vocab_.size());
    vocab_.for_each([&](std::string_view key, int32_t) { tokens.emplace_back(key); });
    std::sort(tokens.begin(), tokens.end());
    return tokens;
}

std::size_t BPETokenizer::decode_known(std::span<const int32_t> ids, std::string& out) const {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto token = id_to_token_.find(ids[i]);
        if (!token) return i;
        out.append(*token);
    }
    return ids.size();
}

}  // namespace vellum
