#pragma once
// Typed reading of the members of a tokenizer.json section, for the section readers
// (tokenizer_json_*.h): a member of the wrong JSON type is a std::invalid_argument that
// names it by its path ("model.unk_token must be a string"); absent or null gives the
// fallback.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellum {

class JsonFields {
public:
    JsonFields(const nlohmann::json& node, std::string path) : node_(node), path_(std::move(path)) {
        if (!node_.is_object()) fail(path_, "must be an object");
    }

    const nlohmann::json* find(const char* name) const {
        const auto found = node_.find(name);
        return found == node_.end() || found->is_null() ? nullptr : &*found;
    }
    std::string path(const std::string& name) const { return path_ + "." + name; }

    std::optional<std::string> optional_string(const char* name) const {
        const nlohmann::json* value = find(name);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) fail(path(name), "must be a string");
        return value->get<std::string>();
    }
    std::string string(const char* name, std::string fallback) const {
        return optional_string(name).value_or(std::move(fallback));
    }
    bool boolean(const char* name, bool fallback) const {
        const nlohmann::json* value = find(name);
        if (value == nullptr) return fallback;
        if (!value->is_boolean()) fail(path(name), "must be true or false");
        return value->get<bool>();
    }
    // A non-negative integer.
    uint64_t count(const char* name, uint64_t fallback) const {
        const nlohmann::json* value = find(name);
        if (value == nullptr) return fallback;
        if (value->is_number_unsigned()) return value->get<uint64_t>();
        if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
        fail(path(name), "must be a non-negative integer");
    }
    std::optional<double> optional_number(const char* name) const {
        const nlohmann::json* value = find(name);
        if (value == nullptr) return std::nullopt;
        if (!value->is_number()) fail(path(name), "must be a number");
        return value->get<double>();
    }
    const nlohmann::json& node() const noexcept { return node_; }
    const std::string& path() const noexcept { return path_; }

    [[noreturn]] static void fail(const std::string& path, const std::string& what) {
        throw std::invalid_argument("tokenizer.json: " + path + " " + what);
    }

private:
    const nlohmann::json& node_;
    std::string path_;
};

// A token id: an integer from 0 to 2^31-1.
inline int32_t json_token_id(const nlohmann::json& value, const std::string& path) {
    if (value.is_number_unsigned() && value.get<uint64_t>() <= INT32_MAX) return static_cast<int32_t>(value.get<uint64_t>());
    if (value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= INT32_MAX) {
        return static_cast<int32_t>(value.get<int64_t>());
    }
    JsonFields::fail(path, "must be a token id, an integer from 0 to 2147483647");
}

}  // namespace vellum

namespace vellum {

// How deep the section readers follow nested Sequences.
inline constexpr int kMaxJsonNesting = 64;

// A member that must hold exactly one character (as UTF-8).
std::string json_one_character(const JsonFields& fields, const char* name, std::string fallback);

// The "type" of a section; nullopt, with an entry in `unsupported`, when it has none.
inline std::optional<std::string> section_type(const JsonFields& fields, std::vector<std::string>& unsupported) {
    std::optional<std::string> type = fields.optional_string("type");
    if (!type) unsupported.push_back(fields.path() + " without a type");
    return type;
}

// Calls read(item, its path) for each item of a Sequence's list member `name`.
template <class Read>
void for_each_listed(const JsonFields& fields, const char* name, Read&& read) {
    const nlohmann::json* list = fields.find(name);
    if (list == nullptr || !list->is_array()) JsonFields::fail(fields.path(name), "must be a list");
    for (std::size_t i = 0; i < list->size(); ++i) read((*list)[i], fields.path(name) + "[" + std::to_string(i) + "]");
}

// The sections listed in a Sequence's member `name`, each read by
// read(element, its path, depth + 1) -> std::optional<T>; those it gives nullopt for
// (unsupported ones) are left out.
template <class T, class Read>
std::vector<T> read_sequence(const JsonFields& fields, const char* name, int depth, Read&& read) {
    if (depth >= kMaxJsonNesting) JsonFields::fail(fields.path(), "nests Sequences too deeply");
    std::vector<T> items;
    for_each_listed(fields, name, [&](const nlohmann::json& item, const std::string& path) {
        std::optional<T> read_item = read(item, path, depth + 1);
        if (read_item) items.push_back(std::move(*read_item));
    });
    return items;
}

// A section of one family (decoders, post-processors) by its "type": "Sequence" lists
// sections of the same family in `list_member`, read in turn by this function; any other
// type is read by read_type(fields, type) -> std::optional<T>, whose nullopt means a type
// it does not know, noted in `unsupported` as `<path> type "<name>"`.
template <class T, class Sequence, class ReadType>
std::optional<T> read_typed_section(const nlohmann::json& node, const std::string& path, int depth, const char* list_member,
                                    std::vector<std::string>& unsupported, const ReadType& read_type) {
    const JsonFields fields(node, path);
    const std::optional<std::string> type = section_type(fields, unsupported);
    if (!type) return std::nullopt;
    if (*type == "Sequence") {
        const auto read = [&](const nlohmann::json& item, const std::string& item_path, int item_depth) {
            return read_typed_section<T, Sequence>(item, item_path, item_depth, list_member, unsupported, read_type);
        };
        return T(Sequence{read_sequence<T>(fields, list_member, depth, read)});
    }
    std::optional<T> section = read_type(fields, *type);
    if (!section) unsupported.push_back(path + " type " + nlohmann::json(*type).dump());
    return section;
}

}  // namespace vellum
