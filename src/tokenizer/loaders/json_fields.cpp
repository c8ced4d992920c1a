#include "tokenizer/loaders/json_fields.h"

#include "tokenizer/utf8.h"

namespace vellum {

std::string json_one_character(const JsonFields& fields, const char* name, std::string fallback) {
    std::string value = fields.string(name, std::move(fallback));
    const bool one = !value.empty() && decode_utf8(value, 0).length == value.size() &&
                     decode_utf8(value, 0).code_point != kInvalidUtf8;
    if (!one) JsonFields::fail(fields.path(name), "must be a single character");
    return value;
}

}  // namespace vellum
