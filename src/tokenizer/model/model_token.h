#pragma once
// The seam between the pipeline and its models (model/model.h holds the variant of all
// of them). The pipeline hands a model one pre-token at a time, already normalised;
// every model offers
//
//   void tokenize(std::string_view piece, std::vector<ModelToken>& out) const;
//       appends the tokens of `piece`, in order; their byte ranges lie inside the piece,
//       in order, and cover it (a model that drops nothing). Never throws for any
//       piece: what the vocabulary lacks becomes the model's unknown token, byte
//       fallback, or nothing, as the model's options say.
//   std::optional<int32_t> token_to_id(std::string_view token) const;
//   const std::string* id_to_token(int32_t id) const;      // null for an unknown id
//   std::size_t vocab_size() const;                         // without added tokens
//   template <class Visit> void for_each_token(Visit&& visit) const;   // visit(token, id)
//
// A model is built once from the plain value its loader reads and only read after, so
// concurrent calls are safe; any cache it keeps is its own business and never changes
// the ids.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vellum {

struct ModelToken {
    int32_t id = 0;
    uint32_t start = 0;  // byte range inside the piece given to tokenize()
    uint32_t end = 0;
};

// The session of a model that keeps nothing between pieces: its own tokenize, per piece.
template <class Model>
struct StatelessSession {
    const Model& model;
    void tokenize(std::string_view piece, std::vector<ModelToken>& out, const char* = nullptr) const {
        model.tokenize(piece, out);
    }
};

}  // namespace vellum
