#pragma once
// What the tokenizer.json loader takes from a document, read in one streaming pass.
//
// parse_hf_json reads the first JSON value of `text` (whatever follows it is ignored)
// with nlohmann's event parser and keeps only "model" -> "vocab", "model" -> "merges",
// the model's other members, and the "added_tokens", "pre_tokenizer", "normalizer" and
// "decoder" members, without building the whole document.
// The result is what the library's own document would give: members of an object in
// name order, the last of repeated names winning, an array in its order, a single
// value as itself, null as nothing. A syntax error throws the library's parse error.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tokenizer/loaders/json_members.h"

namespace vellum {

struct HfJsonDocument {
    struct VocabEntry {
        std::string name;      // member name, or decimal position in an array
        nlohmann::json value;  // as parsed; a container is left empty, only its type counts
    };
    struct MergeEntry {
        enum class Kind {
            value,  // `value` holds it; a container is left empty, only its type counts
            text,   // a string, in `text`
            pair,   // an array of exactly two strings, in `text` and `second`
        };
        Kind kind = Kind::value;
        std::string text;
        std::string second;
        nlohmann::json value;
    };

    bool is_object = false;  // the top-level value is an object
    bool has_vocab = false;  // "model" is an object holding "vocab"
    bool has_merges = false;
    // Entries in file order, and the order in which the document visits them.
    std::vector<VocabEntry> vocab;
    std::vector<uint32_t> vocab_order;
    std::vector<MergeEntry> merges;
    std::vector<uint32_t> merges_order;
    nlohmann::json added_tokens;   // null when absent
    HfJsonComponents components;
};

HfJsonDocument parse_hf_json(const std::string& text);

}  // namespace vellum
