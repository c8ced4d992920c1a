// HuggingFace tokenizer.json: "model" -> "vocab" (token -> id) and "model" -> "merges"
// (ranked pairs, as "left right" strings or ["left", "right"] arrays) are read into the
// vocabulary; the pipeline components and the model's other members are passed on whole.
// A document that declares byte-level encoding has its tokens and merge parts spelled
// in the byte-level alphabet; they are stored as the raw bytes they stand for.

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tokenizer/bpe/byte_level.h"
#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/hf_json_document.h"
#include "tokenizer/loaders/hf_json_file.h"
#include "tokenizer/loaders/json_members.h"
#include "tokenizer/loaders/loaders.h"

namespace vellum {

namespace {

using nlohmann::json;

bool has_type(const json& component, std::string_view type) { return component_type(component) == type; }

// `component` is of type ByteLevel, or a Sequence whose `list_name` holds one.
bool declares_byte_level(const json& component, const char* list_name) {
    if (has_type(component, "ByteLevel")) return true;
    if (!has_type(component, "Sequence")) return false;
    const auto list = component.find(list_name);
    if (list == component.end() || !list->is_array()) return false;
    for (const json& step : *list) {
        if (has_type(step, "ByteLevel")) return true;
    }
    return false;
}

// The library's integer conversion: integers keep their low 32 bits, booleans are 0 or
// 1, floating-point numbers are truncated (and clamped to the 32-bit range); any other
// value throws the library's own type error.
int32_t id_of(const json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
        if (!(number < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
        return static_cast<int32_t>(number);
    }
    return value.get<int>();
}

std::vector<AddedToken> added_tokens_of(const json& list) {
    std::vector<AddedToken> tokens;
    if (!list.is_array()) return tokens;
    const auto flag = [](const json& entry, const char* name, bool fallback) {
        const auto found = entry.find(name);
        return found != entry.end() && found->is_boolean() ? found->get<bool>() : fallback;
    };
    for (const json& entry : list) {
        if (!entry.is_object()) continue;
        const auto content = entry.find("content");
        const auto id = entry.find("id");
        if (content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer()) continue;
        AddedToken token;
        token.content = content->get<std::string>();
        token.id = id_of(*id);
        token.special = flag(entry, "special", false);
        token.single_word = flag(entry, "single_word", false);
        token.lstrip = flag(entry, "lstrip", false);
        token.rstrip = flag(entry, "rstrip", false);
        token.normalized = flag(entry, "normalized", !token.special);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

}  // namespace

HfJsonFile load_hf_json_file(const std::string& path, bool reachable_only) {
    HfJsonDocument document = parse_tokenizer_json(path, [](std::string contents) { return parse_hf_json(contents); });

    const bool byte_level = document.is_object && (declares_byte_level(document.components.pre_tokenizer, "pretokenizers") ||
                                                   declares_byte_level(document.components.decoder, "decoders"));
    const auto stored = [byte_level](const std::string& spelled) {
        return byte_level ? byte_level_decode(spelled) : spelled;
    };

    HfJsonFile file;
    ByteStringMap& vocab = file.vocabulary.vocab;
    IdToBytesMap& id_to_token = file.vocabulary.id_to_token;
    std::vector<BpeMerge>& merges = file.vocabulary.merges;
    vocab.reserve(document.vocab_order.size());
    for (const uint32_t index : document.vocab_order) {
        const HfJsonDocument::VocabEntry& entry = document.vocab[index];
        const int32_t id = id_of(entry.value);
        if (byte_level && reachable_only) {
            std::optional<std::string> bytes = byte_level_bytes(entry.name);
            if (!bytes) {
                id_to_token.assign(id, entry.name);
                continue;
            }
            vocab.assign(*bytes, id);
            id_to_token.assign(id, *bytes);
            continue;
        }
        const std::string token = stored(entry.name);
        vocab.assign(token, id);
        id_to_token.assign(id, token);
    }
    std::vector<HfJsonDocument::VocabEntry>().swap(document.vocab);
    merges.reserve(document.merges_order.size());
    int32_t rank = 0;
    for (const uint32_t index : document.merges_order) {
        const HfJsonDocument::MergeEntry& element = document.merges[index];
        using Kind = HfJsonDocument::MergeEntry::Kind;
        const auto unreachable = [&](const std::string& left, const std::string& right) {
            return byte_level && reachable_only && (!byte_level_bytes(left) || !byte_level_bytes(right));
        };
        if (element.kind == Kind::pair) {
            if (!unreachable(element.text, element.second)) {
                merges.push_back({stored(element.text), stored(element.second), rank});
            }
        } else if (element.value.is_array()) {
            throw std::runtime_error("tokenizer.json merge at position " + std::to_string(rank) +
                                     " is not a pair of two strings");
        } else {
            // Anything but a string throws the library's type error here.
            const std::string entry = element.kind == Kind::text ? element.text : element.value.get<std::string>();
            const std::size_t space = entry.find(' ');
            if (space != std::string::npos) {
                const std::string left = entry.substr(0, space);
                const std::string right = entry.substr(space + 1);
                if (!unreachable(left, right)) merges.push_back({stored(left), stored(right), rank});
            }
        }
        ++rank;
    }
    file.added_tokens = added_tokens_of(document.added_tokens);
    file.components = std::move(document.components);
    document = HfJsonDocument();
    if (vocab.empty()) throw std::runtime_error("tokenizer.json loaded but vocab is empty.");
    return file;
}

}  // namespace vellum
