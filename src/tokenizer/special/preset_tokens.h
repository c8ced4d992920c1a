#pragma once
// The special tokens of tiktoken's encodings, known to a rank file loaded with a preset
// (split/patterns.h) when no special tokens are given: the names and ids that tiktoken
// 0.14 registers for r50k_base, p50k_base (gpt2 is r50k_base's rules), cl100k_base and
// o200k_base, and for the built-in encodings p50k_edit and o200k_harmony, which no
// file name or pattern names (encodings/builtin_encodings.h). Any other name has none.

#include <string_view>
#include <vector>

#include "tokenizer/special/added_tokens.h"

namespace vellum {

std::vector<AddedToken> preset_special_tokens(std::string_view preset);

}  // namespace vellum
