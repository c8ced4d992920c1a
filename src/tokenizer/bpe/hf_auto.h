#pragma once
// What pattern="auto" makes of a tokenizer.json (loaders/hf_json_file.h): the stages that
// HuggingFace tokenizers runs before and around its BPE model, reproduced so that
// encode gives the ids of the peer's encode(text, add_special_tokens=False).
//
// Honoured:
//   normalizer     NFC, NFD, NFKC, NFKD, Lowercase, and a Sequence of them;
//   pre_tokenizer  ByteLevel (add_prefix_space, use_regex: the gpt2 preset), Split
//                  (a Regex, read as Oniguruma reads it, or a literal String; behaviours
//                  Isolated and Removed), Digits (individual_digits), and a Sequence of
//                  them; ByteLevel must come last, since the others would see its
//                  byte-level alphabet, and it must be there, since it is what makes the
//                  model see bytes;
//   model          type BPE and ignore_merges; dropout and unk_token null,
//                  continuing_subword_prefix and end_of_word_suffix null or empty,
//                  byte_fallback false; fuse_unk is moot without an unknown token.
// post_processor and decoder do not change those ids and are not read here; truncation
// and padding do, and a file that declares either (not null) is refused.
//
// The common shapes reduce to one splitter: a Split (Isolated) followed by a ByteLevel
// without regex is that regex's splitter (a preset where one spells it), a lone
// ByteLevel with regex the gpt2 preset. Other sequences run as a PipelineSplit.
//
// Failures: anything declared outside that list throws std::invalid_argument naming it;
// a regex that does not compile throws as split/patterns.h says.

#include <optional>

#include "tokenizer/normalize/normalizer.h"
#include "tokenizer/split/splitter.h"

namespace vellum {

struct HfJsonComponents;  // loaders/json_members.h

struct HfAutoPipeline {
    Splitter splitter;
    std::optional<Normalizer> normalizer;  // none when the text goes in as it is
    bool ignore_merges = false;            // a pre-token that is a token is that token
};

HfAutoPipeline hf_auto_pipeline(const HfJsonComponents& components);

}  // namespace vellum
