#include "tokenizer/bpe/hf_auto.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tokenizer/loaders/json_members.h"
#include "tokenizer/split/oniguruma.h"
#include "tokenizer/split/patterns.h"

namespace vellum {

namespace {

using nlohmann::json;

// ByteLevel's own expression, as HuggingFace tokenizers writes it; it splits as the gpt2
// preset does, which runs it where the preset is available.
constexpr std::string_view kByteLevelRegex =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("pattern=\"auto\" cannot reproduce this tokenizer.json: " + what +
                                " is not supported");
}

std::string json_text(const json& value) { return value.dump(); }

std::string type_of(const json& component, const char* section) {
    if (!component.is_object()) refuse(std::string(section) + " " + component.dump());
    std::optional<std::string> type = component_type(component);
    if (!type) refuse(std::string(section) + " without a type");
    return std::move(*type);
}

Splitter byte_level_splitter() {
    if (std::optional<Splitter> preset = preset_splitter("gpt2")) return std::move(*preset);
    return splitter_for_regex(kByteLevelRegex);
}

// A literal as a regular expression that matches just it.
std::string literal_regex(std::string_view literal) {
    std::string regex;
    for (const char c : literal) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte) && c != ' ' && c != '_') regex += '\\';
        regex += c;
    }
    return regex;
}

void add_normalizer(const json& component, Normalizer& normalizer) {
    const std::string type = type_of(component, "normalizer");
    if (type == "Sequence") {
        const auto steps = component.find("normalizers");
        if (steps == component.end() || !steps->is_array()) refuse("normalizer Sequence without a normalizers list");
        for (const json& step : *steps) add_normalizer(step, normalizer);
    } else if (type == "NFC") {
        normalizer.add(Normalizer::Step::nfc);
    } else if (type == "NFD") {
        normalizer.add(Normalizer::Step::nfd);
    } else if (type == "NFKC") {
        normalizer.add(Normalizer::Step::nfkc);
    } else if (type == "NFKD") {
        normalizer.add(Normalizer::Step::nfkd);
    } else if (type == "Lowercase") {
        normalizer.add(Normalizer::Step::lowercase);
    } else {
        refuse("the normalizer " + json_text(type));
    }
}

// One splitting stage of the flattened pre-tokenizer.
struct StageConfig {
    enum class Kind { regex, byte_level } kind;
    std::string regex;  // tiktoken's syntax
    bool keep_matches = true;
};

struct PreTokenizerConfig {
    std::vector<StageConfig> stages;
    bool byte_level = false;    // a ByteLevel was seen (it must be the last component)
    bool prefix_space = false;  // ByteLevel's add_prefix_space, on the whole text
};

void add_pre_tokenizer(const json& component, PreTokenizerConfig& config) {
    const std::string type = type_of(component, "pre_tokenizer");
    if (config.byte_level) refuse("a pre_tokenizer (" + json_text(type) + ") after ByteLevel");
    if (type == "Sequence") {
        const auto steps = component.find("pretokenizers");
        if (steps == component.end() || !steps->is_array()) refuse("pre_tokenizer Sequence without a pretokenizers list");
        for (const json& step : *steps) add_pre_tokenizer(step, config);
    } else if (type == "ByteLevel") {
        config.byte_level = true;
        if (member_or(component, "add_prefix_space", false)) {
            // Each piece that reaches ByteLevel gets the space; only the whole text is
            // reproduced here.
            if (!config.stages.empty()) refuse("ByteLevel add_prefix_space after another pre_tokenizer");
            config.prefix_space = true;
        }
        if (member_or(component, "use_regex", true)) config.stages.push_back({StageConfig::Kind::byte_level, {}, true});
    } else if (type == "Split") {
        if (member_or(component, "invert", false)) refuse("Split invert: true");
        const std::string behavior = member_or<std::string>(component, "behavior", "");
        if (behavior != "Isolated" && behavior != "Removed") refuse("the Split behavior " + json_text(behavior));
        const auto pattern = component.find("pattern");
        if (pattern == component.end() || !pattern->is_object()) refuse("Split without a pattern");
        std::string regex;
        if (const auto found = pattern->find("Regex"); found != pattern->end() && found->is_string()) {
            regex = from_oniguruma(found->get<std::string>());
        } else if (const auto literal = pattern->find("String"); literal != pattern->end() && literal->is_string()) {
            regex = literal_regex(literal->get<std::string>());
        } else {
            refuse("the Split pattern " + pattern->dump());
        }
        config.stages.push_back({StageConfig::Kind::regex, std::move(regex), behavior == "Isolated"});
    } else if (type == "Digits") {
        const bool individual = member_or(component, "individual_digits", false);
        // Rust's char::is_numeric, which the peer tests, is the whole N category.
        config.stages.push_back({StageConfig::Kind::regex, individual ? R"(\p{N})" : R"(\p{N}+)", true});
    } else {
        refuse("the pre_tokenizer " + json_text(type));
    }
}

// Appends the stages that split as `splitter` does, for the stages that keep every piece.
void add_stages(Splitter&& splitter, std::vector<PipelineStage>& stages) {
    std::visit(
        [&](auto&& split) {
            using Split = std::decay_t<decltype(split)>;
            if constexpr (std::is_same_v<Split, RegexSplit>) {
                stages.push_back(RegexStage{std::move(split), true});
            } else if constexpr (std::is_same_v<Split, PipelineSplit>) {
                stages.insert(stages.end(), split.stages().begin(), split.stages().end());
            } else {
                stages.push_back(RulesStage<Split>{std::move(split)});
            }
        },
        std::move(splitter));
}

Splitter splitter_of(const StageConfig& stage) {
    return stage.kind == StageConfig::Kind::byte_level ? byte_level_splitter() : splitter_for_regex(stage.regex);
}

Splitter build_splitter(const std::vector<StageConfig>& stages) {
    if (stages.size() == 1 && stages.front().keep_matches) return splitter_of(stages.front());
    std::vector<PipelineStage> built;
    for (const StageConfig& stage : stages) {
        if (stage.keep_matches) {
            add_stages(splitter_of(stage), built);
        } else {
            built.push_back(RegexStage{RegexSplit(stage.regex), false});
        }
    }
    return PipelineSplit(std::move(built));
}

bool check_model_options(const json& options) {
    bool ignore_merges = false;
    for (const auto& [name, value] : options.items()) {
        if (name == "type") {
            if (!value.is_string() || value.get<std::string>() != "BPE") refuse("the model type " + json_text(value));
        } else if (name == "dropout" || name == "unk_token") {
            if (!value.is_null()) refuse("model " + name + " " + value.dump());
        } else if (name == "continuing_subword_prefix" || name == "end_of_word_suffix") {
            if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
                refuse("model " + name + " " + value.dump());
            }
        } else if (name == "byte_fallback") {
            if (!value.is_null() && !(value.is_boolean() && !value.get<bool>())) refuse("model byte_fallback " + value.dump());
        } else if (name == "ignore_merges") {
            if (!value.is_null() && !value.is_boolean()) refuse("model ignore_merges " + value.dump());
            ignore_merges = value.is_boolean() && value.get<bool>();
        } else if (name != "fuse_unk") {
            refuse("the model option " + json_text(name));
        }
    }
    return ignore_merges;
}

}  // namespace

HfAutoPipeline hf_auto_pipeline(const HfJsonComponents& components) {
    // Both change the ids HF's encode gives, by cutting them or adding to them.
    if (!components.truncation.is_null()) refuse("truncation " + components.truncation.dump());
    if (!components.padding.is_null()) refuse("padding " + components.padding.dump());
    const bool ignore_merges = check_model_options(components.model_options);
    const json& normalizer = components.normalizer;
    const json& pre_tokenizer = components.pre_tokenizer;

    Normalizer normalize;
    if (!normalizer.is_null()) add_normalizer(normalizer, normalize);

    PreTokenizerConfig config;
    if (!pre_tokenizer.is_null()) add_pre_tokenizer(pre_tokenizer, config);
    if (!config.byte_level) refuse("a pre_tokenizer without ByteLevel (the model would not see bytes)");
    if (config.prefix_space) normalize.add(Normalizer::Step::prefix_space);

    HfAutoPipeline pipeline{build_splitter(config.stages), std::nullopt, ignore_merges};
    if (!normalize.empty()) pipeline.normalizer = std::move(normalize);
    return pipeline;
}

}  // namespace vellum
