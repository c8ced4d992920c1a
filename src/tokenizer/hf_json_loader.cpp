// HuggingFace tokenizer.json: only "model" -> "vocab" (token -> id) and "model" ->
// "merges" (ranked pairs, as "left right" strings or ["left", "right"] arrays) are read.
// A document that declares byte-level encoding has its tokens and merge parts spelled
// in the byte-level alphabet; they are stored as the raw bytes they stand for.

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "byte_level.h"
#include "tokenizer.h"

namespace vellum {

namespace {

using nlohmann::json;

bool has_type(const json& component, std::string_view type) {
    if (!component.is_object()) return false;
    const auto found = component.find("type");
    return found != component.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

// `member` is of type ByteLevel, or a Sequence whose `list_name` holds one.
bool declares_byte_level(const json& document, const char* member, const char* list_name) {
    const auto component = document.find(member);
    if (component == document.end()) return false;
    if (has_type(*component, "ByteLevel")) return true;
    if (!has_type(*component, "Sequence")) return false;
    const auto list = component->find(list_name);
    if (list == component->end() || !list->is_array()) return false;
    for (const json& step : *list) {
        if (has_type(step, "ByteLevel")) return true;
    }
    return false;
}

bool is_byte_level(const json& document) {
    return document.is_object() &&
           (declares_byte_level(document, "pre_tokenizer", "pretokenizers") ||
            declares_byte_level(document, "decoder", "decoders"));
}

// The member `name` of "model", or nullptr when the document has none.
const json* model_member(const json& document, const char* name) {
    if (!document.is_object()) return nullptr;
    const auto model = document.find("model");
    if (model == document.end() || !model->is_object()) return nullptr;
    const auto member = model->find(name);
    return member == model->end() ? nullptr : &*member;
}

json parse_document(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        throw std::runtime_error("Cannot open tokenizer.json: " + path);
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) throw std::runtime_error("Cannot open tokenizer.json: " + path);
    json document;
    try {
        file >> document;  // stops after the first complete value
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("JSON parse error: ") + e.what());
    }
    return document;
}

}  // namespace

BPETokenizer BPETokenizer::from_hf_json(const std::string& tokenizer_json_path) {
    BPETokenizer tokenizer;
    tokenizer.load_hf_json(tokenizer_json_path);
    return tokenizer;
}

void BPETokenizer::load_hf_json(const std::string& path) {
    const json document = parse_document(path);
    const bool byte_level = is_byte_level(document);
    const auto stored = [byte_level](const std::string& spelled) {
        return byte_level ? byte_level_decode(spelled) : spelled;
    };

    if (const json* vocab = model_member(document, "vocab")) {
        for (const auto& entry : vocab->items()) {
            const int32_t id = entry.value().get<int>();
            const std::string token = stored(entry.key());
            vocab_.assign(token, id);
            id_to_token_.assign(id, token);
        }
    }
    if (const json* merges = model_member(document, "merges")) {
        int32_t rank = 0;
        for (const json& merge : *merges) {
            if (merge.is_array()) {
                if (merge.size() != 2 || !merge[0].is_string() || !merge[1].is_string()) {
                    throw std::runtime_error("tokenizer.json merge at position " +
                                             std::to_string(rank) +
                                             " is not a pair of two strings");
                }
                merges_[{stored(merge[0].get<std::string>()), stored(merge[1].get<std::string>())}] = rank;
            } else {
                const std::string entry = merge.get<std::string>();
                const std::size_t space = entry.find(' ');
                if (space != std::string::npos) {
                    merges_[{stored(entry.substr(0, space)), stored(entry.substr(space + 1))}] = rank;
                }
            }
            ++rank;
        }
    }
    if (vocab_.empty()) throw std::runtime_error("tokenizer.json loaded but vocab is empty.");
    build_merge_rules();
}

}  // namespace vellum
