#include "tokenizer/loaders/tokenizer_json.h"

#include <stdexcept>
#include <utility>

#include "tokenizer/loaders/json_fields.h"
#include "tokenizer/loaders/tokenizer_json_decode.h"
#include "tokenizer/loaders/tokenizer_json_model.h"
#include "tokenizer/loaders/tokenizer_json_post_process.h"
#include "tokenizer/loaders/tokenizer_json_unigram.h"
#include "tokenizer/split/oniguruma.h"
#include "tokenizer/split/patterns.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

using nlohmann::json;

// The deepest nesting of `text`, counted over brackets outside strings, stopping as soon
// as it passes the limit: the parser's own depth is unbounded.
void check_depth(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                throw std::invalid_argument("tokenizer.json nests deeper than " + std::to_string(kMaxJsonDepth) +
                                            " levels");
            }
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
}

std::string type_of(const JsonFields& fields) {
    const std::optional<std::string> type = fields.optional_string("type");
    if (!type) JsonFields::fail(fields.path("type"), "is missing");
    return *type;
}

// A Split's or Replace's pattern: {"String": s} or {"Regex": r}.
struct PatternConfig {
    bool regex = false;
    std::string text;
};

PatternConfig read_pattern(const JsonFields& fields) {
    const json* pattern = fields.find("pattern");
    if (pattern == nullptr) JsonFields::fail(fields.path("pattern"), "is missing");
    const JsonFields inner(*pattern, fields.path("pattern"));
    if (const std::optional<std::string> regex = inner.optional_string("Regex")) return {true, *regex};
    if (const std::optional<std::string> text = inner.optional_string("String")) return {false, *text};
    JsonFields::fail(inner.path(), "must hold a String or a Regex");
}

std::optional<SplitBehavior> behavior_of(const std::string& name) {
    if (name == "Removed") return SplitBehavior::removed;
    if (name == "Isolated") return SplitBehavior::isolated;
    if (name == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
    if (name == "MergedWithNext") return SplitBehavior::merged_with_next;
    if (name == "Contiguous") return SplitBehavior::contiguous;
    return std::nullopt;
}

SplitBehavior read_behavior(const JsonFields& fields, std::vector<std::string>& unsupported) {
    const std::string name = fields.string("behavior", "Isolated");
    if (std::optional<SplitBehavior> behavior = behavior_of(name)) return *behavior;
    unsupported.push_back(fields.path("behavior") + " \"" + name + "\"");
    return SplitBehavior::isolated;
}

// A regular expression that cannot compile is named with the others.
template <class Build>
auto compiled(const std::string& path, const std::string& regex, std::vector<std::string>& unsupported, Build&& build)
    -> std::optional<decltype(build(regex))> {
    try {
        return build(from_oniguruma(regex));
    } catch (const std::invalid_argument& error) {
        unsupported.push_back(path + " " + json(regex).dump() + " (" + error.what() + ")");
        return std::nullopt;
    }
}

void read_normalizer_into(const json& node, const std::string& path, std::vector<NormalizerStep>& steps,
                          std::vector<std::string>& unsupported) {
    const JsonFields fields(node, path);
    const std::string type = type_of(fields);
    if (type == "Sequence") {
        for_each_listed(fields, "normalizers", [&](const json& item, const std::string& where) {
            read_normalizer_into(item, where, steps, unsupported);
        });
    } else if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
        const UnicodeForm::Form form = type == "NFC"    ? UnicodeForm::Form::nfc
                                       : type == "NFD"  ? UnicodeForm::Form::nfd
                                       : type == "NFKC" ? UnicodeForm::Form::nfkc
                                                        : UnicodeForm::Form::nfkd;
        steps.push_back(UnicodeForm{form});
    } else if (type == "Lowercase") {
        steps.push_back(Lowercase{});
    } else if (type == "StripAccents") {
        steps.push_back(StripAccents{});
    } else if (type == "Strip") {
        steps.push_back(Strip{fields.boolean("strip_left", true), fields.boolean("strip_right", true)});
    } else if (type == "Prepend") {
        steps.push_back(Prepend{fields.string("prepend", "")});
    } else if (type == "Replace") {
        const PatternConfig pattern = read_pattern(fields);
        std::string content = fields.string("content", "");
        if (!pattern.regex) {
            if (!pattern.text.empty()) steps.push_back(ReplaceString{pattern.text, std::move(content)});
        } else if (auto regex = compiled(fields.path("pattern"), pattern.text, unsupported,
                                         [](const std::string& r) { return RegexSplit(r); })) {
            steps.push_back(ReplaceRegex{std::move(*regex), std::move(content)});
        }
    } else if (type == "BertNormalizer") {
        BertNormalizerFlags flags;
        flags.clean_text = fields.boolean("clean_text", true);
        flags.handle_chinese_chars = fields.boolean("handle_chinese_chars", true);
        flags.lowercase = fields.boolean("lowercase", true);
        flags.strip_accents = fields.boolean("strip_accents", flags.lowercase);
        steps.push_back(Bert{BertNormalizer(flags)});
    } else if (type == "Precompiled") {
        steps.push_back(read_precompiled(fields));
    } else {
        unsupported.push_back(path + " type \"" + type + "\"");
    }
}

std::optional<MetaspacePre::Scheme> scheme_of(const std::string& name) {
    if (name == "always") return MetaspacePre::Scheme::always;
    if (name == "first") return MetaspacePre::Scheme::first;
    if (name == "never") return MetaspacePre::Scheme::never;
    return std::nullopt;
}

void read_pre_tokenizer_into(const json& node, const std::string& path, std::vector<PreTokenizerStep>& steps,
                             std::vector<std::string>& unsupported) {
    const JsonFields fields(node, path);
    const std::string type = type_of(fields);
    if (type == "Sequence") {
        for_each_listed(fields, "pretokenizers", [&](const json& item, const std::string& where) {
            read_pre_tokenizer_into(item, where, steps, unsupported);
        });
    } else if (type == "ByteLevel") {
        steps.push_back(ByteLevelPre{fields.boolean("add_prefix_space", true), fields.boolean("use_regex", true),
                                     fields.boolean("trim_offsets", true)});
    } else if (type == "Split") {
        const PatternConfig pattern = read_pattern(fields);
        SplitPre split;
        split.behavior = read_behavior(fields, unsupported);
        split.invert = fields.boolean("invert", false);
        if (!pattern.regex) {
            split.pattern = pattern.text;
        } else if (auto splitter = compiled(fields.path("pattern"), pattern.text, unsupported,
                                            [](const std::string& r) { return splitter_for_regex(r); })) {
            split.pattern = std::move(*splitter);
        } else {
            return;
        }
        steps.push_back(std::move(split));
    } else if (type == "Digits") {
        steps.push_back(DigitsPre{fields.boolean("individual_digits", false)});
    } else if (type == "Punctuation") {
        steps.push_back(PunctuationPre{read_behavior(fields, unsupported)});
    } else if (type == "Whitespace") {
        steps.push_back(WhitespacePre{});
    } else if (type == "WhitespaceSplit") {
        steps.push_back(WhitespaceSplitPre{});
    } else if (type == "BertPreTokenizer") {
        steps.push_back(BertPre{});
    } else if (type == "UnicodeScripts") {
        steps.push_back(UnicodeScriptsPre{});
    } else if (type == "CharDelimiterSplit") {
        const std::string delimiter = fields.string("delimiter", "");
        if (delimiter.empty() || decode_utf8(delimiter, 0).length != delimiter.size() ||
            decode_utf8(delimiter, 0).code_point == kInvalidUtf8) {
            JsonFields::fail(fields.path("delimiter"), "must be one character");
        }
        steps.push_back(CharDelimiterPre{delimiter});
    } else if (type == "Metaspace") {
        MetaspacePre metaspace;
        metaspace.replacement = fields.string("replacement", metaspace.replacement);
        metaspace.split = fields.boolean("split", true);
        if (const std::optional<std::string> scheme = fields.optional_string("prepend_scheme")) {
            if (std::optional<MetaspacePre::Scheme> known = scheme_of(*scheme)) {
                metaspace.prepend_scheme = *known;
            } else {
                unsupported.push_back(fields.path("prepend_scheme") + " \"" + *scheme + "\"");
            }
        } else {
            metaspace.prepend_scheme = fields.boolean("add_prefix_space", true) ? MetaspacePre::Scheme::always
                                                                               : MetaspacePre::Scheme::never;
        }
        steps.push_back(std::move(metaspace));
    } else {
        unsupported.push_back(path + " type \"" + type + "\"");
    }
}

std::vector<AddedToken> read_added_tokens(const json& root) {
    std::vector<AddedToken> tokens;
    const auto found = root.find("added_tokens");
    if (found == root.end() || found->is_null()) return tokens;
    if (!found->is_array()) JsonFields::fail("added_tokens", "must be a list");
    tokens.reserve(found->size());
    for (std::size_t i = 0; i < found->size(); ++i) {
        const JsonFields fields((*found)[i], "added_tokens[" + std::to_string(i) + "]");
        AddedToken token;
        const json* id = fields.find("id");
        if (id == nullptr) JsonFields::fail(fields.path("id"), "is missing");
        token.id = json_token_id(*id, fields.path("id"));
        const std::optional<std::string> content = fields.optional_string("content");
        if (!content) JsonFields::fail(fields.path("content"), "is missing");
        token.content = *content;
        token.special = fields.boolean("special", false);
        token.single_word = fields.boolean("single_word", false);
        token.lstrip = fields.boolean("lstrip", false);
        token.rstrip = fields.boolean("rstrip", false);
        token.normalized = fields.boolean("normalized", !token.special);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::optional<Direction> direction_of(const std::string& name) {
    if (name == "Right") return Direction::right;
    if (name == "Left") return Direction::left;
    return std::nullopt;
}

Direction read_direction(const JsonFields& fields, std::vector<std::string>& unsupported) {
    const std::string name = fields.string("direction", "Right");
    if (std::optional<Direction> d = direction_of(name)) return *d;
    unsupported.push_back(fields.path("direction") + " \"" + name + "\"");
    return Direction::right;
}

std::optional<Truncation> read_truncation(const json& root, std::vector<std::string>& unsupported) {
    const auto found = root.find("truncation");
    if (found == root.end() || found->is_null()) return std::nullopt;
    const JsonFields fields(*found, "truncation");
    Truncation truncation;
    truncation.max_length = fields.count("max_length", 512);
    truncation.stride = fields.count("stride", 0);
    truncation.direction = read_direction(fields, unsupported);
    const std::string strategy = fields.string("strategy", "LongestFirst");
    if (strategy == "LongestFirst") {
        truncation.strategy = Truncation::Strategy::longest_first;
    } else if (strategy == "OnlyFirst") {
        truncation.strategy = Truncation::Strategy::only_first;
    } else if (strategy == "OnlySecond") {
        truncation.strategy = Truncation::Strategy::only_second;
    } else {
        unsupported.push_back("truncation.strategy \"" + strategy + "\"");
    }
    return truncation;
}

std::optional<Padding> read_padding(const json& root, std::vector<std::string>& unsupported) {
    const auto found = root.find("padding");
    if (found == root.end() || found->is_null()) return std::nullopt;
    const JsonFields fields(*found, "padding");
    Padding padding;
    if (const json* strategy = fields.find("strategy")) {
        if (strategy->is_object() && strategy->contains("Fixed")) {
            padding.length = JsonFields(*strategy, "padding.strategy").count("Fixed", 0);
        } else if (!(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
            unsupported.push_back("padding.strategy " + strategy->dump());
        }
    }
    padding.direction = read_direction(fields, unsupported);
    if (fields.find("pad_to_multiple_of") != nullptr) padding.pad_to_multiple_of = fields.count("pad_to_multiple_of", 0);
    const uint64_t pad_id = fields.count("pad_id", 0);
    if (pad_id > INT32_MAX) JsonFields::fail(fields.path("pad_id"), "must be a token id");
    padding.pad_id = static_cast<int32_t>(pad_id);
    const uint64_t pad_type_id = fields.count("pad_type_id", 0);
    if (pad_type_id > UINT32_MAX) JsonFields::fail(fields.path("pad_type_id"), "must fit 32 bits");
    padding.pad_type_id = static_cast<uint32_t>(pad_type_id);
    padding.pad_token = fields.string("pad_token", "[PAD]");
    return padding;
}

bool has_byte_level(const PreTokenizer& pre) {
    for (const PreTokenizerStep& step : pre.steps) {
        if (std::holds_alternative<ByteLevelPre>(step)) return true;
    }
    return false;
}

const json& member(const json& root, const char* name) {
    static const json null_value;
    const auto found = root.find(name);
    return found == root.end() ? null_value : *found;
}

TokenizerConfig read_document(std::string_view json_text);

}  // namespace

std::optional<TextNormalizer> read_normalizer(const json& node, std::vector<std::string>& unsupported) {
    if (node.is_null()) return std::nullopt;
    TextNormalizer normalizer;
    read_normalizer_into(node, "normalizer", normalizer.steps, unsupported);
    return normalizer;
}

std::optional<PreTokenizer> read_pre_tokenizer(const json& node, std::vector<std::string>& unsupported) {
    if (node.is_null()) return std::nullopt;
    PreTokenizer pre;
    read_pre_tokenizer_into(node, "pre_tokenizer", pre.steps, unsupported);
    return pre;
}

TokenizerConfig read_tokenizer_json(std::string_view json_text) {
    try {
        return read_document(json_text);
    } catch (const nlohmann::json::exception& error) {
        // A value of an unexpected type deep in a section the readers take as given.
        throw std::invalid_argument(std::string("tokenizer.json: ") + error.what());
    }
}

namespace {

TokenizerConfig read_document(std::string_view json_text) {
    check_depth(json_text);
    json root;
    try {
        root = json::parse(json_text);
    } catch (const json::parse_error& error) {
        throw std::invalid_argument(std::string("tokenizer.json is not valid JSON: ") + error.what());
    }
    if (!root.is_object()) throw std::invalid_argument("tokenizer.json must hold an object");
    std::vector<std::string> unsupported;
    std::optional<TextNormalizer> normalizer = read_normalizer(member(root, "normalizer"), unsupported);
    std::optional<PreTokenizer> pre_tokenizer = read_pre_tokenizer(member(root, "pre_tokenizer"), unsupported);
    const json& model = member(root, "model");
    if (model.is_null()) JsonFields::fail("model", "is missing");
    ModelReadOptions options;
    options.byte_level = pre_tokenizer && has_byte_level(*pre_tokenizer);
    Model read = read_model(model, unsupported, options);
    std::optional<PostProcessor> post_processor = read_post_processor(member(root, "post_processor"), unsupported);
    std::optional<Decoder> decoder = read_decoder(member(root, "decoder"), unsupported);
    std::vector<AddedToken> added_tokens = read_added_tokens(root);
    std::optional<Truncation> truncation = read_truncation(root, unsupported);
    std::optional<Padding> padding = read_padding(root, unsupported);
    TokenizerConfig config{std::move(normalizer), std::move(pre_tokenizer), std::move(read),   std::move(post_processor),
                       std::move(decoder),    std::move(added_tokens),  std::move(truncation), std::move(padding)};
    if (!unsupported.empty()) {
        std::string message = "this tokenizer.json declares what is not supported:";
        for (const std::string& item : unsupported) message += "\n  " + item;
        throw std::invalid_argument(message);
    }
    // An added token the model knows keeps the model's id.
    for (AddedToken& token : config.added_tokens) {
        if (const std::optional<int32_t> id = token_to_id(config.model, token.content)) token.id = *id;
    }
    return config;
}

}  // namespace

}  // namespace vellum
