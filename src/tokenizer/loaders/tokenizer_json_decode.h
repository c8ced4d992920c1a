#pragma once
// The "decoder" section of a tokenizer.json, read into a Decoder (decode/decoder.h).
//
// read_decoder gives nullopt for null (no decoder). It appends one entry to
// `unsupported` for each decoder it does not know (`decoder type "Foo"`) and keeps
// reading. A member of the wrong JSON type, a character member that is not one
// character, a regex that does not compile and a Sequence nested deeper than
// kMaxJsonNesting are std::invalid_argument naming the member.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/decode/decoder.h"

namespace vellum {

std::optional<Decoder> read_decoder(const nlohmann::json& node, std::vector<std::string>& unsupported);

}  // namespace vellum
