#pragma once
// What a BPE vocabulary file holds, as the loaders read it (loaders/loaders.h) and a
// BPETokenizer is built from it: the tokens both ways and, for a merge list, the ranked
// pairs. Plain values; nothing derived.

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/flat_map.h"

namespace vellum {

// How a vocabulary decides which adjacent pieces merge.
enum class MergeRule {
    merge_list,  // tokenizer.json: the ranked pairs of `merges`
    rank_file,   // tiktoken: two pieces merge when their bytes join into a token
};

struct BpeMerge {
    std::string left;
    std::string right;
    int32_t rank;
};

struct BpeVocabulary {
    MergeRule rule = MergeRule::merge_list;
    ByteStringMap vocab;        // token bytes -> id; of a repeated token, the last entry
    IdToBytesMap id_to_token;   // id -> token bytes; of a repeated id, the last entry
    // The merge table in file order; where a pair occurs twice, the later rank holds.
    std::vector<BpeMerge> merges;
};

}  // namespace vellum
