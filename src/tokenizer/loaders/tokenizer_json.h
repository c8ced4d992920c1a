#pragma once
// Reading a tokenizer.json into a TokenizerConfig (pipeline/tokenizer_config.h): the top
// level, normalizer, pre_tokenizer, added_tokens, truncation and padding here; the model,
// post_processor and decoder through their own readers (tokenizer_json_model.h,
// tokenizer_json_post_process.h, tokenizer_json_decode.h).
//
// Failures, all std::invalid_argument (ValueError in Python):
//   - text that is not JSON, or nested deeper than kMaxJsonDepth;
//   - a member of the wrong JSON type, named by its path ("normalizer.normalizers[1].prepend");
//   - everything the file declares that this pipeline does not support, listed together
//     in one message, one item per line, so that a file is fixed in one round.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/pipeline/tokenizer_config.h"

namespace vellum {

inline constexpr std::size_t kMaxJsonDepth = 256;

TokenizerConfig read_tokenizer_json(std::string_view json_text);

// The parts read here, for readers of other formats that build the same stages.
std::optional<TextNormalizer> read_normalizer(const nlohmann::json& node, std::vector<std::string>& unsupported);
std::optional<PreTokenizer> read_pre_tokenizer(const nlohmann::json& node, std::vector<std::string>& unsupported);

}  // namespace vellum
