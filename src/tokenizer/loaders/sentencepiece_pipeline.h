#pragma once
// A TokenizerConfig (pipeline/tokenizer_config.h) for a SentencePiece model file read by
// loaders/sentencepiece_model.h, so that the one pipeline gives SentencePiece's ids:
//
//   normaliser    SentencePieceStep: the charsmap, the user-defined pieces kept as
//                 written, and the file's white-space options;
//   pre-tokeniser none: SentencePiece encodes the whole normalised text at once (its
//                 split_by_* options, split_digits, max_sentencepiece_length and
//                 allow_whitespace_only_pieces only shaped the training);
//   model         UnigramModel with SentencePiece's rules, or SentencePieceBpeModel;
//   post-processor none: the file declares no template;
//   decoder       SentencePieceDecoder.
// A charsmap that does not parse is a std::invalid_argument.

#include "tokenizer/loaders/sentencepiece_model.h"
#include "tokenizer/pipeline/tokenizer_config.h"

namespace vellum {

TokenizerConfig tokenizer_config_from_sentencepiece(const SentencePieceModel& model);

// read_sentencepiece_model, then the above.
TokenizerConfig read_sentencepiece_tokenizer(std::string_view file_bytes);

}  // namespace vellum
