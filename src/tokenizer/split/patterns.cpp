#include "tokenizer/split/patterns.h"

#include <stdexcept>

namespace vellum {

Splitter splitter_for_pattern(std::string_view pattern) {
    if (std::optional<Splitter> preset = preset_splitter(pattern)) return std::move(*preset);
    return splitter_for_regex(pattern);
}

Splitter splitter_for_regex(std::string_view regex) {
    if (std::optional<Splitter> preset = preset_for_regex(regex)) return std::move(*preset);
    return RegexSplit(regex);
}

}  // namespace vellum
