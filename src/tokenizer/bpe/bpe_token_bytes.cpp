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
    const std::size_t start = out.size();
    out.resize(start + ids.size() * 4 + kBlock);
    char* at = out.data() + start;
    char* end = out.data() + out.size();
    const std::size_t stop = id_to_token_.for_each_known(ids, [&](std::string_view token) {
        const std::size_t size = token.size();
        if (static_cast<std::size_t>(end - at) < size + kBlock) [[unlikely]] {
            const std::size_t used = static_cast<std::size_t>(at - out.data());
            out.resize(2 * out.size() + size);
            at = out.data() + used;
            end = out.data() + out.size();
        }
        if (size <= kBlock && token.data() + kBlock <= bytes_end) {
            std::memcpy(at, token.data(), kBlock);
        } else {
            std::memcpy(at, token.data(), size);
        }
        at += size;
    });
    out.resize(static_cast<std::size_t>(at - out.data()));
    return stop;
}

}  // namespace vellum
