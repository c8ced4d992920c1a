#pragma once
// The pre-tokenisers a BPETokenizer can split text with, one alternative per rule set.
// Each offers
//
//   template <class Visit> void for_each_piece(std::string_view text, Visit&& visit) const;
//
// which calls visit(piece) for consecutive pieces that cover `text` exactly, in order:
// no byte is skipped, none repeated. The tokenizer dispatches on the alternative once
// per call, so each rule set's scan compiles into its own copy of the encode loop.

#include <variant>

#include "tokenizer/split/ascii_rules.h"
#include "tokenizer/split/cl100k_rules.h"
#include "tokenizer/split/gpt2_rules.h"
#include "tokenizer/split/o200k_rules.h"
#include "tokenizer/split/pipeline_split.h"
#include "tokenizer/split/regex_split.h"

namespace vellum {

using Splitter = std::variant<AsciiRules,
                              Gpt2Rules, Cl100kRules, O200kRules,
                              RegexSplit,
                              PipelineSplit>;

}  // namespace vellum
