#pragma once
// The parts of a tokenizer.json that SentencePiece-born files add: a model of type
// "Unigram" (vocab as [piece, score] pairs, unk_id, byte_fallback) and a "Precompiled"
// normaliser (the base64 of a precompiled charsmap). A member of the wrong JSON type, a
// score that is not a number, an unk_id outside the vocabulary and a charsmap that does
// not parse are std::invalid_argument naming the member.

#include "tokenizer/loaders/json_fields.h"
#include "tokenizer/model/unigram/unigram_model.h"
#include "tokenizer/normalize/sentencepiece_normalizers.h"

namespace vellum {

UnigramModel read_unigram_model(const JsonFields& model);
PrecompiledStep read_precompiled(const JsonFields& normalizer);

}  // namespace vellum
