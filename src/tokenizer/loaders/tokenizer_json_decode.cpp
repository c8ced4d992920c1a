#include "tokenizer/loaders/tokenizer_json_decode.h"

#include <memory>

#include "tokenizer/loaders/json_fields.h"
#include "tokenizer/split/oniguruma.h"

namespace vellum {

namespace {

using nlohmann::json;

// A decoder other than a Sequence; nullopt for a type this reader does not know.
std::optional<Decoder> read_type(const JsonFields& fields, const std::string& type) {
    if (type == "ByteLevel") {
        return Decoder(ByteLevelDecoder{});
    } else if (type == "Metaspace") {
        MetaspaceDecoder decoder;
        decoder.replacement = json_one_character(fields, "replacement", decoder.replacement);
        const std::string scheme = fields.string("prepend_scheme", "always");
        if (scheme != "always" && scheme != "first" && scheme != "never") {
            JsonFields::fail(fields.path("prepend_scheme"), "must be \"first\", \"never\" or \"always\"");
        }
        decoder.prepend = scheme != "never";
        if (fields.find("add_prefix_space") != nullptr && !fields.boolean("add_prefix_space", true)) {
            if (fields.find("prepend_scheme") != nullptr && scheme != "never") {
                JsonFields::fail(fields.path("add_prefix_space"), "false does not match prepend_scheme " + json(scheme).dump());
            }
            decoder.prepend = false;
        }
        return Decoder(std::move(decoder));
    } else if (type == "ByteFallback") {
        return Decoder(ByteFallbackDecoder{});
    } else if (type == "Fuse") {
        return Decoder(FuseDecoder{});
    } else if (type == "Strip") {
        StripDecoder decoder;
        decoder.content = json_one_character(fields, "content", decoder.content);
        decoder.start = fields.count("start", 0);
        decoder.stop = fields.count("stop", 0);
        return Decoder(std::move(decoder));
    } else if (type == "Replace") {
        ReplaceDecoder decoder;
        decoder.content = fields.string("content", "");
        const json* pattern = fields.find("pattern");
        if (pattern == nullptr || !pattern->is_object()) JsonFields::fail(fields.path("pattern"), "must be an object");
        const JsonFields pattern_fields(*pattern, fields.path("pattern"));
        if (std::optional<std::string> literal = pattern_fields.optional_string("String")) {
            decoder.literal = std::move(*literal);
        } else if (std::optional<std::string> regex = pattern_fields.optional_string("Regex")) {
            try {
                decoder.regex = std::make_shared<const RegexSplit>(from_oniguruma(*regex));
            } catch (const std::invalid_argument& e) {
                JsonFields::fail(pattern_fields.path("Regex"), std::string("does not compile: ") + e.what());
            }
        } else {
            JsonFields::fail(fields.path("pattern"), "must hold \"String\" or \"Regex\"");
        }
        return Decoder(std::move(decoder));
    } else if (type == "WordPiece") {
        WordPieceDecoder decoder;
        decoder.prefix = fields.string("prefix", decoder.prefix);
        decoder.cleanup = fields.boolean("cleanup", decoder.cleanup);
        return Decoder(std::move(decoder));
    } else if (type == "BPEDecoder") {
        BpeDecoder decoder;
        decoder.suffix = fields.string("suffix", decoder.suffix);
        return Decoder(std::move(decoder));
    } else if (type == "CTC") {
        CtcDecoder decoder;
        decoder.pad_token = fields.string("pad_token", decoder.pad_token);
        decoder.word_delimiter_token = fields.string("word_delimiter_token", decoder.word_delimiter_token);
        decoder.cleanup = fields.boolean("cleanup", decoder.cleanup);
        return Decoder(std::move(decoder));
    }
    return std::nullopt;
}

}  // namespace

std::optional<Decoder> read_decoder(const json& node, std::vector<std::string>& unsupported) {
    if (node.is_null()) return std::nullopt;
    return read_typed_section<Decoder, SequenceDecoder>(node, "decoder", 0, "decoders", unsupported, read_type);
}

}  // namespace vellum
