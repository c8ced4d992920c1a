#pragma once
// Which built-in encoding a model uses: tiktoken 0.14's tables (tiktoken/model.py). A
// model's exact name is looked up first, then the prefixes in tiktoken's order, the
// first that the name starts with deciding.

#include <optional>
#include <string_view>

namespace vellum {

// The encoding's name, or nullopt for a model neither table knows.
std::optional<std::string_view> encoding_name_for_model(std::string_view model);

}  // namespace vellum
