#pragma once
// The BPE tokenizer.json loader, apart from the others (loaders.h) because its value
// holds parsed JSON; its failures are as loaders.h says.

#include <string>
#include <vector>

#include "tokenizer/bpe/bpe_vocabulary.h"
#include "tokenizer/loaders/json_members.h"
#include "tokenizer/special/added_tokens.h"

namespace vellum {

// A HuggingFace tokenizer.json: the model's vocab and merges, and the pipeline
// components and model options it declares.
// The added tokens are those entries of "added_tokens" that have a string content and
// an integer id, in file order, with their flags; a flag that is absent or not a
// boolean is false, except normalized, which is then the opposite of special (as HF's
// AddedToken::from sets it).
struct HfJsonFile {
    BpeVocabulary vocabulary;
    std::vector<AddedToken> added_tokens;
    HfJsonComponents components;
};
// With `reachable_only`, a byte-level file's vocabulary keys and merge parts spelled with
// a character outside the alphabet, which HuggingFace's merges never reach, stay out of
// the token-to-id table and the merges (so that their bytes cannot shadow the tokens
// that are reached); their ids still decode to their text.
HfJsonFile load_hf_json_file(const std::string& path, bool reachable_only = false);

}  // namespace vellum
