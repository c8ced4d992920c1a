// BPETokenizer::from_hf_json on random documents. Every failure must be one of the
// documented errors (a runtime error or a JSON library error, never a logic error that
// Python would show as ValueError or IndexError). For a loaded document that declares
// no byte-level spelling and holds integer ids, the id -> token table and the encoding
// of a sample text must follow the reference rules over what the JSON library parses.

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

using namespace vellum::fuzz;
using nlohmann::json;

namespace {

bool starts_with(const char* text, std::string_view prefix) {
    return std::string_view(text).substr(0, prefix.size()) == prefix;
}

struct ReferenceDocument {
    ReferenceVocabulary tables;
    MergeTable merges;
};

// The tables of a plain (not byte-level) document with integer ids and string or
// two-string merges, or nothing when the document is outside that shape.
std::optional<ReferenceDocument> reference_tables(std::string_view contents) {
    const json document = json::parse(contents.begin(), contents.end(), nullptr, false);
    if (!document.is_object() || document.contains("pre_tokenizer") || document.contains("decoder")) {
        return std::nullopt;
    }
    const auto model = document.find("model");
    if (model == document.end() || !model->is_object()) return std::nullopt;
    ReferenceDocument reference;
    if (const auto vocab = model->find("vocab"); vocab != model->end()) {
        for (const auto& entry : vocab->items()) {
            if (!entry.value().is_number_integer() && !entry.value().is_boolean()) return std::nullopt;
            const int32_t id = entry.value().get<int>();
            reference.tables.vocab[entry.key()] = id;
            reference.tables.id_to_token[id] = entry.key();
        }
    }
    if (const auto merges = model->find("merges"); merges != model->end()) {
        int32_t rank = 0;
        for (const json& merge : *merges) {
            if (merge.is_string()) {
                const std::string entry = merge.get<std::string>();
                if (const std::size_t space = entry.find(' '); space != std::string::npos) {
                    reference.merges[{entry.substr(0, space), entry.substr(space + 1)}] = rank;
                }
            } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
                reference.merges[{merge[0].get<std::string>(), merge[1].get<std::string>()}] = rank;
            } else {
                return std::nullopt;
            }
            ++rank;
        }
    }
    return reference;
}

const std::string kSample = "Hello world, it's 2024!  \tcafe\xc3\xa9 _x_ aaaa\n\nthe end";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static MemFile file("fuzz-tokenizer.json");
    const std::string_view contents = as_text(data, size);
    file.write(contents);

    try {
        const vellum::BPETokenizer tokenizer = vellum::BPETokenizer::from_hf_json(file.path());
        check(tokenizer.is_loaded(), "a returned tokenizer is loaded", contents);
        for (const std::string& text : {kSample, std::string(contents.substr(0, 128))}) {
            const std::vector<int32_t> ids = tokenizer.encode(text);
            check(tokenizer.count(text) == ids.size(), "count == encode().size()", contents);
            (void)tokenizer.decode(ids);
        }
        if (const auto reference = reference_tables(contents)) {
            std::size_t checked = 0;
            for (const auto& [id, token] : reference->tables.id_to_token) {
                if (++checked > 256) break;
                const std::string decoded = tokenizer.decode({id});
                check(decoded == token, "decode([id]) is the id's token", contents, decoded, token);
            }
            const std::vector<int32_t> ids = tokenizer.encode(kSample);
            const std::vector<int32_t> want = reference_encode(kSample, [&](const std::string& word) {
                return reference_merge_list_word(reference->merges, reference->tables.vocab, word);
            });
            check(ids == want, "encode equals the reference", contents, ids_text(ids), ids_text(want));
        }
    } catch (const std::exception& e) {
        check(dynamic_cast<const std::logic_error*>(&e) == nullptr, "no logic_error escapes", contents, e.what());
        check(starts_with(e.what(), "JSON parse error: ") ||
                  starts_with(e.what(), "tokenizer.json loaded but vocab is empty.") ||
                  starts_with(e.what(), "[json.exception.type_error.302] type must be ") ||
                  starts_with(e.what(), "tokenizer.json merge at position "),
              "a documented message", contents, e.what());
    }
    return 0;
}
