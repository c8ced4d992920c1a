// Token bytes one by one: the lookups behind tiktoken's surface (bpe_tokenizer.h).

#include <algorithm>
#include <cstring>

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

// One pass, each token looked up once. Tokens are short: most are copied as one
// 16-byte block, which the next token's bytes then overwrite in part, instead of a call
// to memcpy per token; `out` keeps 16 bytes of room beyond what is written for that.
std::size_t BPETokenizer::decode_known(std::span<const int32_t> ids, std::string& out) const {
    constexpr std::size_t kBlock = 16;
    const char* const bytes_end = id_to_token_.bytes_end();
    std::size_t used = out.size();
    out.resize(used + ids.size() * 4 + kBlock);
    constexpr std::size_t kEntriesAhead = 16;
    constexpr std::size_t kBytesAhead = 8;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i + kEntriesAhead < ids.size()) id_to_token_.prefetch_entry(ids[i + kEntriesAhead]);
        if (i + kBytesAhead < ids.size()) id_to_token_.prefetch_bytes(ids[i + kBytesAhead]);
        const auto token = id_to_token_.find(ids[i]);
        if (!token) {
            out.resize(used);
            return i;
        }
        const std::size_t size = token->size();
        if (used + size + kBlock > out.size()) out.resize(2 * out.size() + size);
        char* const at = out.data() + used;
        if (size <= kBlock && token->data() + kBlock <= bytes_end) {
            std::memcpy(at, token->data(), kBlock);
        } else {
            std::memcpy(at, token->data(), size);
        }
        used += size;
    }
    out.resize(used);
    return ids.size();
}

}  // namespace vellum
