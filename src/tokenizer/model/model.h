#pragma once
// Model: every model the pipeline can run, one alternative each, and the calls that
// dispatch on it once per call (the seam each model offers: model_token.h).
//
//   tokenize(model, piece, out)          the tokens of one pre-token;
//   with_session(model, run)             run(session) with the model's per-call state
//                                        (a BPE model's word cache), visited once, where
//                                        session.tokenize(piece, out[, buffer_end])
//                                        tokenizes each pre-token of the call;
//   token_to_id, id_to_token, vocab_size, for_each_token(model, visit(token, id)).
//
// A byte-level BPE model (bpe_model.h) is given raw bytes: the pipeline's ByteLevel
// pre-tokeniser splits but leaves the bytes as they are, and id_to_token gives the
// tokens spelled as the file spells them. Every other model is given the normalised
// text as it is.
//
// A new model is one more alternative here and one more case in read_model
// (loaders/tokenizer_json_model.h); the pipeline is not touched.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tokenizer/model/bpe_model.h"
#include "tokenizer/model/model_token.h"
#include "tokenizer/model/sentencepiece_bpe/sentencepiece_bpe_model.h"
#include "tokenizer/model/unigram/unigram_model.h"
#include "tokenizer/model/wordlevel_model.h"
#include "tokenizer/model/wordpiece_model.h"

namespace vellum {

using Model = std::variant<BpeModel, WordPieceModel, WordLevelModel, UnigramModel, SentencePieceBpeModel>;

template <class Run>
decltype(auto) with_session(const Model& model, Run&& run) {
    return std::visit(
        [&](const auto& alternative) -> decltype(auto) {
            auto session = alternative.session();
            return run(session);
        },
        model);
}

inline void tokenize(const Model& model, std::string_view piece, std::vector<ModelToken>& out) {
    std::visit([&](const auto& alternative) { alternative.tokenize(piece, out); }, model);
}

inline std::optional<int32_t> token_to_id(const Model& model, std::string_view token) {
    return std::visit([&](const auto& alternative) { return alternative.token_to_id(token); }, model);
}

inline const std::string* id_to_token(const Model& model, int32_t id) {
    return std::visit([&](const auto& alternative) { return alternative.id_to_token(id); }, model);
}

inline std::size_t vocab_size(const Model& model) {
    return std::visit([](const auto& alternative) { return alternative.vocab_size(); }, model);
}

template <class Visit>
void for_each_token(const Model& model, Visit&& visit) {
    std::visit([&](const auto& alternative) { alternative.for_each_token(visit); }, model);
}

}  // namespace vellum
