#pragma once
// The pre-tokenisers of a tokenizer.json, with HuggingFace tokenizers' meaning. Each
// offers apply(PreTokenizedString&) const, which cuts (and for some rewrites) every
// piece that has no id yet; pieces an added token made are left alone.
//
//   ByteLevelPre        with use_regex, GPT-2's split rules (split/gpt2_rules.h);
//                       add_prefix_space puts a space before the first piece of the input
//                       when it does not start with one. trim_offsets only matters to the
//                       post-processor and the decoder. The steps after it see each byte as
//                       its printable character of the byte-level alphabet, as in the peer.
//   SplitPre            cuts at the matches of a string or regular expression (a regular
//                       expression that spells a preset's rules runs on its scanner),
//                       with a SplitBehavior; `invert` swaps matches and the rest.
//   DigitsPre           runs of digits (individual_digits: each digit) isolated.
//   PunctuationPre      each punctuation character (Unicode P*, ASCII punctuation) split
//                       off with a SplitBehavior.
//   WhitespacePre       the pieces of \w+|[^\w\s]+.
//   WhitespaceSplitPre  cut at White_Space, which is removed.
//   MetaspacePre        every space becomes `replacement`; the replacement is put
//                       before the piece as prepend_scheme says; with `split`, each
//                       replacement starts a new piece.
//   BertPre             cut at whitespace (removed) and around each punctuation character.
//   CharDelimiterPre    cut at one character, which is removed.
//   UnicodeScriptsPre   cut where the script changes (spaces join no script, Han,
//                       Hiragana and Katakana count as one).

#include <cstdint>
#include <string>
#include <variant>

#include "tokenizer/pipeline/pre_tokenized.h"
#include "tokenizer/split/splitter.h"

namespace vellum {

enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

struct ByteLevelPre {
    bool add_prefix_space = true;
    bool use_regex = true;
    bool trim_offsets = true;
    void apply(PreTokenizedString& text) const;

private:
    static void split_gpt2(PreTokenizedString& text);
};

struct SplitPre {
    // A plain string to cut at, or the splitter of a regular expression.
    std::variant<std::string, Splitter> pattern;
    SplitBehavior behavior = SplitBehavior::isolated;
    bool invert = false;
    void apply(PreTokenizedString& text) const;
};

struct DigitsPre {
    bool individual_digits = false;
    void apply(PreTokenizedString& text) const;
};

struct PunctuationPre {
    SplitBehavior behavior = SplitBehavior::isolated;
    void apply(PreTokenizedString& text) const;
};

struct WhitespacePre {
    void apply(PreTokenizedString& text) const;
};

struct WhitespaceSplitPre {
    void apply(PreTokenizedString& text) const;
};

struct MetaspacePre {
    enum class Scheme { always, first, never };
    std::string replacement = "\xE2\x96\x81";  // U+2581
    Scheme prepend_scheme = Scheme::always;
    bool split = true;
    void apply(PreTokenizedString& text) const;
};

struct BertPre {
    void apply(PreTokenizedString& text) const;
};

struct CharDelimiterPre {
    std::string delimiter;  // one character's UTF-8
    void apply(PreTokenizedString& text) const;
};

struct UnicodeScriptsPre {
    void apply(PreTokenizedString& text) const;
};

}  // namespace vellum
