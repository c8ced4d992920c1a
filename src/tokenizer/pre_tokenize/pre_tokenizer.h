#pragma once
// PreTokenizer: the pre-tokeniser a tokenizer.json declares, as HuggingFace tokenizers
// applies it to the pieces of a PreTokenizedString (pipeline/pre_tokenized.h). A
// Sequence is flattened into its steps, applied in order; each step is one alternative
// of PreTokenizerStep, dispatched once per step and call.
//
// The alternatives live in pre_tokenize/pre_tokenizers.h. Every step keeps the text it
// cuts as bytes: ByteLevel's byte-to-character mapping belongs to the byte-level model,
// which reads raw bytes, so offsets stay in the text's own bytes.

#include <variant>
#include <vector>

#include "tokenizer/pipeline/pre_tokenized.h"
#include "tokenizer/pre_tokenize/pre_tokenizers.h"

namespace vellum {

using PreTokenizerStep = std::variant<ByteLevelPre, SplitPre, DigitsPre, PunctuationPre, WhitespacePre,
                                      WhitespaceSplitPre, MetaspacePre, BertPre, CharDelimiterPre, UnicodeScriptsPre>;

struct PreTokenizer {
    std::vector<PreTokenizerStep> steps;

    void apply(PreTokenizedString& text) const {
        for (const PreTokenizerStep& step : steps) std::visit([&](const auto& s) { s.apply(text); }, step);
    }
};

}  // namespace vellum
