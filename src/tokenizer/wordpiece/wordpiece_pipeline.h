#pragma once
// The settings of a BERT-style WordPiece pipeline, as a loader reads them and a
// WordPieceTokenizer is built from them: the normaliser's flags, the model's unknown
// token, continuation prefix and word-length limit, the added tokens, the ids put
// around a sequence on request, and how ids are joined back into text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/normalize/bert_normalizer.h"
#include "tokenizer/special/added_tokens.h"

namespace vellum {

struct WordPieceDecoderSettings {
    // False: the tokens joined with spaces, as a tokenizer without a decoder gives them.
    bool wordpiece = true;
    std::string prefix = "##";  // a later token that starts with it is glued on
    bool cleanup = true;        // the spaces before punctuation and contractions dropped
};

struct WordPiecePipelineSettings {
    BertNormalizerFlags normalizer;
    std::string unk_token = "[UNK]";
    std::string continuing_subword_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
    std::vector<AddedToken> added_tokens;
    std::vector<int32_t> sequence_prefix_ids;  // e.g. [CLS]
    std::vector<int32_t> sequence_suffix_ids;  // e.g. [SEP]
    WordPieceDecoderSettings decoder;
};

}  // namespace vellum
