#pragma once
// A compact set-membership filter over a vocabulary's token bytes, by their key-word
// hashes (flat_map.h): may_contain() is false only for bytes that are no token, and true
// for a few in a hundred of those besides the tokens.
//
// While merging, most pairs probed join into bytes that are no token. The filter settles
// most of those with one load from a table of a byte per token, which stays in cache,
// before the vocabulary's own probe, whose tags take two bytes or more per token.
//
// Each hash selects one 64-bit word and four bits in it (a Bloom filter blocked to one
// word): a query is one load and one comparison. Built once, only read afterwards.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tokenizer/flat_map.h"

namespace vellum {

class TokenFilter {
public:
    TokenFilter() = default;
    explicit TokenFilter(const ByteStringMap& vocab);

    bool may_contain(uint64_t hash) const noexcept {
        if (words_.empty()) return true;
        const uint64_t mask = bits_of(hash);
        return (words_[word_of(hash)] & mask) == mask;
    }

private:
    // The slot index takes the hash's low bits and the tags its top seven; the word and
    // the bits here come from the hash mixed again, so that they do not follow either.
    static uint64_t mixed(uint64_t hash) noexcept { return hash * 0x9E3779B97F4A7C15ull; }
    std::size_t word_of(uint64_t hash) const noexcept {
        return static_cast<std::size_t>((static_cast<__uint128_t>(mixed(hash) >> 24) * words_.size()) >> 40);
    }
    static uint64_t bits_of(uint64_t hash) noexcept {
        const uint64_t h = mixed(hash);
        return (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63)) | (uint64_t{1} << ((h >> 12) & 63)) |
               (uint64_t{1} << ((h >> 18) & 63));
    }

    std::vector<uint64_t> words_;  // empty: no filter, everything may be a token
};

}  // namespace vellum
