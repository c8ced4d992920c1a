#include "tokenizer/bpe/token_filter.h"

namespace vellum {

TokenFilter::TokenFilter(const ByteStringMap& vocab) {
    // Eight bits per token: with four bits set per token, about 2% of other byte strings pass.
    words_.assign(vocab.size() / 8 + 1, 0);
    vocab.for_each([&](std::string_view token, int32_t) {
        const uint64_t hash = key_words(token).hash;
        words_[word_of(hash)] |= bits_of(hash);
    });
}

}  // namespace vellum
