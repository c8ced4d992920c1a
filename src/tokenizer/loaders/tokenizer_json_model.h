#pragma once
// The "model" section of a tokenizer.json, read into a Model (model/model.h).
//
// read_model appends one human-readable entry to `unsupported` for each thing it cannot
// honour (`model type "Foo"`, `model.dropout 0.1`) and keeps reading, so that the caller
// can name them all at once; what it returns then is a placeholder, not to be used. A
// member of the wrong JSON type, a vocabulary id outside 0 to 2^31-1 and a merge that is
// not two tokens are std::invalid_argument naming the member. Members it does not know
// are ignored, as HuggingFace tokenizers ignores them.
//
// `byte_level`: the file's pre-tokenizer is ByteLevel, so the model is given raw bytes
// and its tokens are spelled in the byte-level alphabet (model/bpe_model.h).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/model/model.h"

namespace vellum {

struct ModelReadOptions {
    bool byte_level = false;
};

Model read_model(const nlohmann::json& model, std::vector<std::string>& unsupported, const ModelReadOptions& options);
inline Model read_model(const nlohmann::json& model, std::vector<std::string>& unsupported) {
    return read_model(model, unsupported, ModelReadOptions{});
}

}  // namespace vellum
