#pragma once
// The merge rules of a merge list over bytes, as BPETokenizer and the byte-level BPE
// model apply them.
//
// A piece only ever holds a single byte or the bytes of a merge's two parts joined, so
// those strings are the symbols: single bytes are symbols 0-255, every merge result gets
// the next free symbol. A pair of symbols merges by the rule of the merge list for it
// (the later rank where a pair occurs twice); pairs whose parts can never occur are left
// out. Each symbol names the id the vocabulary gives its bytes, 0 when none.
//
// Built once, only read afterwards.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/bpe/bpe_vocabulary.h"
#include "tokenizer/bpe/merge_loop.h"
#include "tokenizer/flat_map.h"

namespace vellum {

class ListMergeRules {
public:
    ListMergeRules() = default;
    ListMergeRules(const ByteStringMap& vocab, const std::vector<BpeMerge>& merges);

    // Merges `word` (at least one byte) in `state`; its final pieces are symbols.
    void merge(std::string_view word, MergeState& state) const {
        state.reset(word.size());
        for (std::size_t i = 0; i < word.size(); ++i) state.value(i) = static_cast<unsigned char>(word[i]);
        state.merge([&](uint32_t, uint32_t, uint32_t left_symbol, uint32_t right_symbol) {
            if ((left_symbol | right_symbol) < 256) return byte_pair_rules_[left_symbol << 8 | right_symbol];
            const PairMerge* rule = pair_rules_.find(pair_key(left_symbol, right_symbol));
            return rule == nullptr ? kNoMerge : *rule;
        });
    }

    int32_t id_of(uint32_t symbol) const noexcept { return symbol_ids_[symbol]; }
    // The id of a single byte.
    int32_t byte_id(unsigned char byte) const noexcept { return symbol_ids_[byte]; }

private:
    static uint64_t pair_key(uint32_t left, uint32_t right) noexcept { return (uint64_t{left} << 32) | right; }

    FlatIntMap<PairMerge> pair_rules_;        // (left symbol << 32 | right symbol) -> merge
    std::vector<PairMerge> byte_pair_rules_;  // the same for two single bytes, dense
    std::vector<int32_t> symbol_ids_;         // symbol -> token id, 0 when none
};

}  // namespace vellum
