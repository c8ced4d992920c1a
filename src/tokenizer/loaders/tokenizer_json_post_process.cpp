#include "tokenizer/loaders/tokenizer_json_post_process.h"

#include <charconv>

#include "tokenizer/loaders/json_fields.h"

namespace vellum {

namespace {

using nlohmann::json;

// ["[SEP]", 102]
SpecialTokenId read_token_id(const JsonFields& fields, const char* name, SpecialTokenId fallback) {
    const json* value = fields.find(name);
    if (value == nullptr) return fallback;
    if (!value->is_array() || value->size() != 2 || !(*value)[0].is_string()) {
        JsonFields::fail(fields.path(name), "must be a list of a token and its id");
    }
    return {(*value)[0].get<std::string>(), json_token_id((*value)[1], fields.path(name) + "[1]")};
}

std::optional<uint32_t> parse_type_id(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The string form of a piece, as the peer's Python face takes it: "$A", "$B:1", "$1",
// "[CLS]", "[CLS]:0".
TemplatePiece piece_from_string(const std::string& text, const std::string& path) {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
        JsonFields::fail(path, "is not a template piece");
    }
    const std::string id = text.substr(0, colon);
    TemplatePiece piece;
    if (!id.empty() && id[0] == '$') {
        const std::string rest = id.substr(1);
        if (rest.empty() || rest == "A" || rest == "a") {
            piece.kind = TemplatePiece::Kind::sequence_a;
        } else if (rest == "B" || rest == "b") {
            piece.kind = TemplatePiece::Kind::sequence_b;
        } else if (const std::optional<uint32_t> type_id = parse_type_id(rest)) {
            piece.type_id = *type_id;
        } else {
            JsonFields::fail(path, "is not a template piece");
        }
    } else {
        piece.kind = TemplatePiece::Kind::special;
        piece.special = id;
    }
    if (colon != std::string::npos) {
        const std::optional<uint32_t> type_id = parse_type_id(std::string_view(text).substr(colon + 1));
        if (!type_id) JsonFields::fail(path, "has a type id that is not a number");
        piece.type_id = *type_id;
    }
    return piece;
}

uint32_t read_type_id(const JsonFields& fields) {
    const uint64_t type_id = fields.count("type_id", 0);
    if (type_id > UINT32_MAX) JsonFields::fail(fields.path("type_id"), "must fit in 32 bits");
    return static_cast<uint32_t>(type_id);
}

std::vector<TemplatePiece> read_template(const JsonFields& fields, const char* name, const char* fallback) {
    std::vector<TemplatePiece> pieces;
    const json* list = fields.find(name);
    if (list == nullptr) {
        std::string text = fallback;
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t space = text.find(' ', start);
            if (space == std::string::npos) space = text.size();
            pieces.push_back(piece_from_string(text.substr(start, space - start), fields.path(name)));
            start = space + 1;
        }
        return pieces;
    }
    if (!list->is_array()) JsonFields::fail(fields.path(name), "must be a list of pieces");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& item = (*list)[i];
        const std::string path = fields.path(name) + "[" + std::to_string(i) + "]";
        if (item.is_string()) {
            pieces.push_back(piece_from_string(item.get<std::string>(), path));
            continue;
        }
        if (!item.is_object() || item.size() != 1) JsonFields::fail(path, "must be {\"Sequence\": ...} or {\"SpecialToken\": ...}");
        const auto entry = item.begin();
        const std::string kind = entry.key();
        const json& body = entry.value();
        const JsonFields piece_fields(body, path + "." + kind);
        TemplatePiece piece;
        piece.type_id = read_type_id(piece_fields);
        const std::optional<std::string> id = piece_fields.optional_string("id");
        if (!id) JsonFields::fail(piece_fields.path("id"), "is missing");
        if (kind == "Sequence") {
            if (*id == "A") {
                piece.kind = TemplatePiece::Kind::sequence_a;
            } else if (*id == "B") {
                piece.kind = TemplatePiece::Kind::sequence_b;
            } else {
                JsonFields::fail(piece_fields.path("id"), "must be \"A\" or \"B\"");
            }
        } else if (kind == "SpecialToken") {
            piece.kind = TemplatePiece::Kind::special;
            piece.special = *id;
        } else {
            JsonFields::fail(path, "must be {\"Sequence\": ...} or {\"SpecialToken\": ...}");
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::map<std::string, TemplateSpecialToken> read_special_tokens(const JsonFields& fields) {
    std::map<std::string, TemplateSpecialToken> tokens;
    const json* map = fields.find("special_tokens");
    if (map == nullptr) return tokens;
    if (!map->is_object()) JsonFields::fail(fields.path("special_tokens"), "must be an object");
    for (const auto& [name, entry] : map->items()) {
        const JsonFields entry_fields(entry, fields.path("special_tokens") + "." + name);
        TemplateSpecialToken token;
        const json* ids = entry_fields.find("ids");
        const json* strings = entry_fields.find("tokens");
        if (ids == nullptr || !ids->is_array()) JsonFields::fail(entry_fields.path("ids"), "must be a list of ids");
        if (strings == nullptr || !strings->is_array()) JsonFields::fail(entry_fields.path("tokens"), "must be a list of strings");
        for (const json& id : *ids) token.ids.push_back(json_token_id(id, entry_fields.path("ids")));
        for (const json& text : *strings) {
            if (!text.is_string()) JsonFields::fail(entry_fields.path("tokens"), "must be a list of strings");
            token.tokens.push_back(text.get<std::string>());
        }
        if (token.ids.size() != token.tokens.size()) {
            JsonFields::fail(entry_fields.path(), "must have as many ids as tokens");
        }
        // The key names the entry, as the peer keys its map.
        tokens[name] = std::move(token);
    }
    return tokens;
}

// A post-processor other than a Sequence; nullopt for a type this reader does not know.
std::optional<PostProcessor> read_type(const JsonFields& fields, const std::string& type) {
    if (type == "TemplateProcessing") {
        return PostProcessor(TemplateProcessing(read_template(fields, "single", "$0"), read_template(fields, "pair", "$A:0 $B:1"),
                                              read_special_tokens(fields)));
    } else if (type == "BertProcessing") {
        BertProcessing processing;
        processing.sep = read_token_id(fields, "sep", processing.sep);
        processing.cls = read_token_id(fields, "cls", processing.cls);
        return PostProcessor(std::move(processing));
    } else if (type == "RobertaProcessing") {
        RobertaProcessing processing;
        processing.sep = read_token_id(fields, "sep", processing.sep);
        processing.cls = read_token_id(fields, "cls", processing.cls);
        processing.trim_offsets = fields.boolean("trim_offsets", processing.trim_offsets);
        processing.add_prefix_space = fields.boolean("add_prefix_space", processing.add_prefix_space);
        return PostProcessor(std::move(processing));
    } else if (type == "ByteLevel") {
        ByteLevelProcessing processing;
        processing.trim_offsets = fields.boolean("trim_offsets", processing.trim_offsets);
        processing.add_prefix_space = fields.boolean("add_prefix_space", processing.add_prefix_space);
        return PostProcessor(processing);
    }
    return std::nullopt;
}

}  // namespace

std::optional<PostProcessor> read_post_processor(const json& node, std::vector<std::string>& unsupported) {
    if (node.is_null()) return std::nullopt;
    return read_typed_section<PostProcessor, SequenceProcessing>(node, "post_processor", 0, "processors", unsupported, read_type);
}

}  // namespace vellum
