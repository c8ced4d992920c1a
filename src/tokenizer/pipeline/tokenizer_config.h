#pragma once
// TokenizerConfig: the plain value a tokenizer is built from: every stage as its loader
// read it, with nothing compiled beyond what the stages' own values hold. Loaders
// (loaders/tokenizer_json.h, the SentencePiece reader) produce it; Tokenizer
// (pipeline/tokenizer.h) is built from it.
//
// Invariants: added_tokens are in the order the file lists them, each with its final id
// (the model's id where the model has the same string); absent stages are nullopt and
// mean what HF's absent stage means (no normalisation, the whole text one piece, no
// added tokens around it, tokens joined by spaces when decoding).

#include <optional>
#include <vector>

#include "tokenizer/decode/decoder.h"
#include "tokenizer/model/model.h"
#include "tokenizer/normalize/text_normalizer.h"
#include "tokenizer/post_process/post_processor.h"
#include "tokenizer/pre_tokenize/pre_tokenizer.h"
#include "tokenizer/pipeline/truncation.h"
#include "tokenizer/special/added_tokens.h"

namespace vellum {

struct TokenizerConfig {
    std::optional<TextNormalizer> normalizer;
    std::optional<PreTokenizer> pre_tokenizer;
    Model model;
    std::optional<PostProcessor> post_processor;
    std::optional<Decoder> decoder;
    std::vector<AddedToken> added_tokens;
    std::optional<Truncation> truncation;
    std::optional<Padding> padding;
};

}  // namespace vellum
