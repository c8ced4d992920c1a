// A WordPiece tokenizer.json, read whole with nlohmann JSON: its model, normaliser,
// pre-tokeniser, post-processor, decoder and added tokens become the vocabulary and the
// pipeline settings of a WordPieceTokenizer.

#include <limits>
#include <stdexcept>

#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/json_members.h"
#include "tokenizer/loaders/loaders.h"

namespace vellum {

namespace {

using json = nlohmann::json;

[[noreturn]] void unsupported(const std::string& what) {
    throw std::invalid_argument("tokenizer.json declares " + text_for_message(what) +
                                ", which WordPieceTokenizer.from_hf_json does not support");
}

// The component's "type", or "" when it is not an object with a string type.
std::string type_of(const json& component) { return component_type(component).value_or(""); }

const json& member(const json& object, const char* name) {
    static const json absent;
    const auto found = object.find(name);
    return found == object.end() ? absent : *found;
}

int32_t id_of(const json& value, const std::string& what) {
    if (!value.is_number_integer()) throw std::invalid_argument("tokenizer.json: the id of " + what + " is no integer");
    const int64_t id = value.get<int64_t>();
    if (id < 0 || id > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("tokenizer.json: the id of " + what + " is out of range: " + std::to_string(id));
    }
    return static_cast<int32_t>(id);
}

void read_model(const json& model, WordPieceHfJson& file) {
    const std::string type = type_of(model);
    if (type != "WordPiece") unsupported(type.empty() ? "a model without a type" : "model type " + type);
    const json& vocab = member(model, "vocab");
    if (!vocab.is_object() || vocab.empty()) throw std::runtime_error("tokenizer.json loaded but vocab is empty.");
    file.vocabulary.vocab.reserve(vocab.size());
    for (const auto& [token, id_value] : vocab.items()) {
        const int32_t id = id_of(id_value, "token " + token);
        file.vocabulary.vocab.assign(token, id);
        file.vocabulary.id_to_token.assign(id, token);
    }
    WordPiecePipelineSettings& settings = file.settings;
    settings.unk_token = member_or<std::string>(model, "unk_token", "[UNK]");
    settings.continuing_subword_prefix = member_or<std::string>(model, "continuing_subword_prefix", "##");
    settings.max_input_chars_per_word = member_or<std::size_t>(model, "max_input_chars_per_word", 100);
}

void read_normalizer(const json& normalizer, BertNormalizerFlags& flags) {
    if (normalizer.is_null()) {
        flags = BertNormalizerFlags{false, false, false, false};
        return;
    }
    const std::string type = type_of(normalizer);
    if (type != "BertNormalizer") unsupported("normalizer " + (type.empty() ? normalizer.dump() : type));
    flags.clean_text = member_or(normalizer, "clean_text", true);
    flags.handle_chinese_chars = member_or(normalizer, "handle_chinese_chars", true);
    flags.lowercase = member_or(normalizer, "lowercase", true);
    // Unset, accents are stripped exactly when lower-casing.
    flags.strip_accents = member_or(normalizer, "strip_accents", flags.lowercase);
}

// The ids of a special token of a TemplateProcessing, by its name.
const json& template_special(const json& processor, const std::string& name) {
    const json& specials = member(processor, "special_tokens");
    const json& special = specials.is_object() ? member(specials, name.c_str()) : specials;
    if (!special.is_object() || !member(special, "ids").is_array()) {
        throw std::invalid_argument("tokenizer.json: TemplateProcessing has no ids for special token " +
                                    text_for_message(name));
    }
    return member(special, "ids");
}

void read_post_processor(const json& processor, WordPiecePipelineSettings& settings) {
    if (processor.is_null()) return;
    const std::string type = type_of(processor);
    if (type == "BertProcessing") {
        const auto pair_id = [&](const char* name) {
            const json& pair = member(processor, name);
            if (!pair.is_array() || pair.size() != 2) {
                throw std::invalid_argument(std::string("tokenizer.json: BertProcessing has no [token, id] for ") + name);
            }
            return id_of(pair[1], std::string("BertProcessing's ") + name);
        };
        settings.sequence_prefix_ids = {pair_id("cls")};
        settings.sequence_suffix_ids = {pair_id("sep")};
        return;
    }
    if (type != "TemplateProcessing") unsupported("post_processor " + (type.empty() ? processor.dump() : type));
    // One sequence: the special tokens in front of the sequence and behind it.
    const json& single = member(processor, "single");
    if (!single.is_array()) throw std::invalid_argument("tokenizer.json: TemplateProcessing has no single template");
    bool behind = false;
    for (const json& piece : single) {
        if (piece.is_object() && piece.contains("Sequence")) {
            behind = true;
            continue;
        }
        const json& special = piece.is_object() ? member(piece, "SpecialToken") : piece;
        if (!special.is_object() || !member(special, "id").is_string()) {
            throw std::invalid_argument("tokenizer.json: TemplateProcessing has a piece it cannot read: " + piece.dump());
        }
        const std::string name = member(special, "id").get<std::string>();
        for (const json& id : template_special(processor, name)) {
            (behind ? settings.sequence_suffix_ids : settings.sequence_prefix_ids).push_back(id_of(id, name));
        }
    }
}

void read_decoder(const json& decoder, WordPieceDecoderSettings& settings) {
    if (decoder.is_null()) {
        settings.wordpiece = false;
        return;
    }
    const std::string type = type_of(decoder);
    if (type != "WordPiece") unsupported("decoder " + (type.empty() ? decoder.dump() : type));
    settings.prefix = member_or<std::string>(decoder, "prefix", "##");
    settings.cleanup = member_or(decoder, "cleanup", true);
}

void read_added_tokens(const json& tokens, std::vector<AddedToken>& added) {
    if (tokens.is_null()) return;
    if (!tokens.is_array()) throw std::invalid_argument("tokenizer.json: added_tokens is not a list");
    for (const json& token : tokens) {
        if (!token.is_object() || !member(token, "content").is_string()) {
            throw std::invalid_argument("tokenizer.json: an added token without content: " + token.dump());
        }
        const std::string content = member(token, "content").get<std::string>();
        // Only tokens matched in the text as written are supported.
        for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized"}) {
            if (member_or(token, flag, false)) unsupported("added token " + content + " with " + flag + " true");
        }
        added.push_back({content, id_of(member(token, "id"), "added token " + content), member_or(token, "special", false)});
    }
}

}  // namespace

WordPieceHfJson load_wordpiece_hf_json(const std::string& path) {
    const json root = parse_tokenizer_json(path, [](std::string contents) { return json::parse(contents); });
    if (!root.is_object()) throw std::invalid_argument("tokenizer.json does not hold an object");
    for (const char* step : {"truncation", "padding"}) {
        if (!member(root, step).is_null()) unsupported(step);
    }
    const json& pre_tokenizer = member(root, "pre_tokenizer");
    if (type_of(pre_tokenizer) != "BertPreTokenizer") {
        const std::string type = type_of(pre_tokenizer);
        unsupported("pre_tokenizer " + (type.empty() ? pre_tokenizer.dump() : type));
    }
    try {
        WordPieceHfJson file;
        read_model(member(root, "model"), file);
        read_normalizer(member(root, "normalizer"), file.settings.normalizer);
        read_post_processor(member(root, "post_processor"), file.settings);
        read_decoder(member(root, "decoder"), file.settings.decoder);
        read_added_tokens(member(root, "added_tokens"), file.settings.added_tokens);
        return file;
    } catch (const json::exception& e) {
        // A member of the wrong kind: the library names what it found.
        throw std::invalid_argument("tokenizer.json: " + text_for_message(e.what()));
    }
}

}  // namespace vellum
