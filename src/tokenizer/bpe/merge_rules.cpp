#include "tokenizer/bpe/merge_rules.h"

#include <string>

namespace vellum {

ListMergeRules::ListMergeRules(const ByteStringMap& vocab, const std::vector<BpeMerge>& merges) {
    ByteStringMap symbols;  // the bytes of each symbol -> the symbol
    symbols.reserve(256 + merges.size());
    const auto intern = [&](std::string_view bytes) {
        if (const int32_t* symbol = symbols.find(bytes)) return *symbol;
        const auto symbol = static_cast<int32_t>(symbol_ids_.size());
        symbols.assign(bytes, symbol);
        const int32_t* id = vocab.find(bytes);
        symbol_ids_.push_back(id == nullptr ? 0 : *id);
        return symbol;
    };
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        intern(std::string_view(&byte, 1));
    }
    std::vector<int32_t> merged_symbols;
    merged_symbols.reserve(merges.size());
    std::string joined;
    for (const BpeMerge& merge : merges) {
        joined.assign(merge.left).append(merge.right);
        merged_symbols.push_back(intern(joined));
    }

    pair_rules_.reserve(merges.size());
    byte_pair_rules_.assign(256 * 256, kNoMerge);
    for (std::size_t i = 0; i < merges.size(); ++i) {
        const int32_t* left = symbols.find(merges[i].left);
        const int32_t* right = symbols.find(merges[i].right);
        if (left == nullptr || right == nullptr) continue;
        const PairMerge rule{merges[i].rank, static_cast<uint32_t>(merged_symbols[i])};
        if ((*left | *right) < 256) {
            byte_pair_rules_[*left << 8 | *right] = rule;
        } else {
            pair_rules_.assign(pair_key(*left, *right), rule);
        }
    }
}

}  // namespace vellum
