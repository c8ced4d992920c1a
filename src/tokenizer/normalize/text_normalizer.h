#pragma once
// TextNormalizer: the normaliser a tokenizer.json declares, as HuggingFace tokenizers
// applies it, keeping the alignment to the original text (pipeline/normalized_string.h).
// A Sequence is flattened into its steps, applied in order; each step is one
// alternative of NormalizerStep, dispatched once per step and call, never per byte.
//
//   UnicodeForm     NFC, NFD, NFKC, NFKD (utf8proc's data)
//   Lowercase       each character's full lower-case mapping on its own (U+0130 gives
//                   "i\u0307"; a capital sigma is always σ)
//   Strip           White_Space removed at the left and/or right end
//   StripAccents    nonspacing marks (Mn) removed
//   Replace         every match of a string, or of an Oniguruma regular expression,
//                   replaced by `content`
//   Prepend         `prepend` put before a non-empty text
//   Bert            BertNormalizer (clean-up, CJK isolation, accents, lower case)
//
// Invalid UTF-8 passes every step unchanged, one byte at a time. Every step is a value
// whose apply() is const: one normaliser serves concurrent calls.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tokenizer/normalize/bert_normalizer.h"
#include "tokenizer/normalize/sentencepiece_normalizers.h"
#include "tokenizer/pipeline/normalized_string.h"
#include "tokenizer/split/regex_split.h"

namespace vellum {

struct UnicodeForm {
    enum class Form { nfc, nfd, nfkc, nfkd };
    Form form = Form::nfc;
    void apply(NormalizedString& text) const;
};

struct Lowercase {
    void apply(NormalizedString& text) const;
};

struct Strip {
    bool left = true;
    bool right = true;
    void apply(NormalizedString& text) const;
};

struct StripAccents {
    void apply(NormalizedString& text) const;
};

struct ReplaceString {
    std::string pattern;  // non-empty
    std::string content;
    void apply(NormalizedString& text) const;
};

struct ReplaceRegex {
    RegexSplit regex;  // already respelled from Oniguruma's syntax
    std::string content;
    void apply(NormalizedString& text) const;
};

struct Prepend {
    std::string prepend;
    void apply(NormalizedString& text) const;
};

struct Bert {
    BertNormalizer normalizer;
    void apply(NormalizedString& text) const;
};

using NormalizerStep = std::variant<UnicodeForm, Lowercase, Strip, StripAccents, ReplaceString, ReplaceRegex, Prepend, Bert,
                                    PrecompiledStep, SentencePieceStep>;

struct TextNormalizer {
    std::vector<NormalizerStep> steps;

    void apply(NormalizedString& text) const {
        for (const NormalizerStep& step : steps) std::visit([&](const auto& s) { s.apply(text); }, step);
    }
    // What the steps make of `text` alone (an added token's content, say).
    std::string apply_to(std::string_view text) const {
        NormalizedString normalized(text);
        apply(normalized);
        return normalized.text();
    }
};

}  // namespace vellum
