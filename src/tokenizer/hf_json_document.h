#pragma once
// What the tokenizer.json loader takes from a document, read in one streaming pass.
//
// parse_hf_json reads the first JSON value of `text` (whatever follows it is ignored)
// with nlohmann's event parser and keeps only "model" -> "vocab", "model" -> "merges",
// and the "pre_tokenizer" and "decoder" members, without building the whole document.
// The result is what the library's own document would give: members of an object in
// name order, the last of repeated names winning, an array in its order, a single
// value as itself, null as nothing. A syntax error throws the library's parse error.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vellum {

struct HfJsonDocument {
    // One element of "vocab" or "merges", in the order the document visits them.
    struct Element {
        enum class Kind {
            value,  // `value` holds it; containers are left empty, only their type counts
            text,   // a string, in `text`
            pair,   // an array of exactly two strings, in `text` and `second`
        };
        std::string name;  // member name, or decimal position in an array
        Kind kind = Kind::value;
        std::string text;
        std::string second;
        nlohmann::json value;
    };

    bool is_object = false;  // the top-level value is an object
    bool has_vocab = false;  // "model" is an object holding "vocab"
    bool has_merges = false;
    std::vector<Element> vocab;
    std::vector<Element> merges;
    nlohmann::json pre_tokenizer;  // null when absent
    nlohmann::json decoder;
};

HfJsonDocument parse_hf_json(const std::string& text);

}  // namespace vellum
