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
        std::string name;      // member name, or decimal position in an array
        bool is_text = false;  // a string, held in `text`; otherwise the value is in `value`
        std::string text;
        nlohmann::json value;  // vocab: the value as parsed, containers left empty;
                               // merges: a non-string element, kept whole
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
