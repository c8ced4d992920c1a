#pragma once
// The components of a tokenizer.json and reading them: their "type", and members that
// may be absent. Shared by the loaders and the pipeline that "auto" builds from a file.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellum {

// The pipeline components and model options a tokenizer.json declares, as written: null
// where a component is absent.
struct HfJsonComponents {
    nlohmann::json pre_tokenizer;
    nlohmann::json normalizer;
    nlohmann::json decoder;
    nlohmann::json truncation;
    nlohmann::json padding;
    // The members of "model" other than vocab and merges ("type", "ignore_merges",
    // "byte_fallback", ...), each whole, by name; an empty object when there are none or
    // "model" is not an object.
    nlohmann::json model_options = nlohmann::json::object();
};

// The string "type" member of a component, or nullopt when the component is not an
// object holding one.
inline std::optional<std::string> component_type(const nlohmann::json& component) {
    if (!component.is_object()) return std::nullopt;
    const auto type = component.find("type");
    if (type == component.end() || !type->is_string()) return std::nullopt;
    return type->get<std::string>();
}

// A member that is absent or null gives `fallback`; any other value converts as the
// library converts it, and throws its type error where it cannot.
template <class T>
T member_or(const nlohmann::json& object, const char* name, T fallback) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return fallback;
    return found->get<T>();
}

}  // namespace vellum
