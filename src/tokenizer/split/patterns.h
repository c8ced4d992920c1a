#pragma once
// Which splitter a pattern names: the `pattern=` of the loaders.
//
// Presets are the rule sets of tiktoken's encodings, scanned by hand-written code with
// full Unicode classes: "r50k_base", "p50k_base" and "gpt2" (one rule set),
// "cl100k_base" and "o200k_base". Any other pattern is a regular expression, run by PCRE2
// with tiktoken's meaning, unless it is a known spelling of a preset's rules, which then
// runs on the preset's scanner.
//
// Failures: a regular expression that does not compile throws std::invalid_argument
// with the compiler's message and offset.

#include <optional>
#include <string>
#include <string_view>

#include "tokenizer/split/splitter.h"

namespace vellum {

// The preset called `name`, or nullopt.
std::optional<Splitter> preset_splitter(std::string_view name);

// The presets' names, sorted and joined by ", ", for messages.
std::string preset_names();

// The preset whose rules `regex` spells, as the regex crate reads it, or nullopt.
std::optional<Splitter> preset_for_regex(std::string_view regex);

// A preset name or a regular expression, as above.
Splitter splitter_for_pattern(std::string_view pattern);

// A regular expression, as above.
Splitter splitter_for_regex(std::string_view regex);

}  // namespace vellum
