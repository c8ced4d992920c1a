#include "tokenizer/split/patterns.h"

namespace vellum {

std::optional<Splitter> preset_splitter(std::string_view) { return std::nullopt; }

std::string preset_names() { return "cl100k_base, gpt2, o200k_base, p50k_base, r50k_base"; }

std::optional<Splitter> preset_for_regex(std::string_view) { return std::nullopt; }

}  // namespace vellum
