// The merge path of a rank file: a pre-token that is not a token, merged by ranks.

#include <cstring>

#include "tokenizer/bpe/bpe_tokenizer.h"

namespace vellum {

// Two pieces merge when their bytes join into a token; the token's rank is its id.
void BPETokenizer::merge_by_ranks(std::string_view word, MergeState& state) const {
    state.reset(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        state.value(i) = static_cast<uint32_t>(byte_ids_[static_cast<unsigned char>(word[i])]);
    }
    // A short word is copied, zero-padded, to where each part of it can be read as whole
    // 16-byte blocks: its probes then take the key words without branching on lengths.
    char padded[MergeState::kShortWord + kInlineKeyLength];
    const bool copied = !state.is_long();
    if (copied) {
        std::memcpy(padded, word.data(), word.size());
        std::memset(padded + word.size(), 0, kInlineKeyLength);
    }
    const char* const bytes = copied ? padded : word.data();
    const auto rank_of = [&](uint32_t left, uint32_t right_end) {
        const std::size_t length = right_end - left;
        const int32_t* found = nullptr;
        if (length == 2) {
            const int32_t& id = byte_pair_ids_[static_cast<unsigned char>(bytes[left]) << 8 |
                                               static_cast<unsigned char>(bytes[left + 1])];
            // INT32_MAX marks no token here, yet a token may carry it: vocab_ settles that,
            // for a vocabulary where one does.
            if (id != kNoPairToken) {
                found = &id;
            } else if (pair_id_may_be_max_) {
                found = vocab_.find(std::string_view(bytes + left, 2));
            }
        } else if (length <= vocab_.max_key_length()) {
            // Most pairs join into no token; the filter turns most of those away unprobed.
            const std::string_view part(bytes + left, length);
            const KeyWords words = copied ? key_words_padded(part) : key_words(part);
            if (token_filter_.may_contain(words.hash)) found = vocab_.find(part, words);
        }
        return found == nullptr ? kNoMerge : PairMerge{*found, static_cast<uint32_t>(*found)};
    };
    if (state.is_long() && ids_name_their_bytes_) {
        // The two ids tell the two pieces' bytes, so they tell the merge.
        PairMergeCache& cache = state.pair_cache();
        state.merge([&](uint32_t left, uint32_t right_end, uint32_t left_id, uint32_t right_id) {
            return cache.get(left_id, right_id, [&] { return rank_of(left, right_end); });
        });
        return;
    }
    state.merge([&](uint32_t left, uint32_t right_end, uint32_t, uint32_t) { return rank_of(left, right_end); });
}

}  // namespace vellum
