// The BPE loaders' factories: a vocabulary file and the splitter a pattern names.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tokenizer/bpe/bpe_tokenizer.h"
#include "tokenizer/bpe/hf_auto.h"
#include "tokenizer/encodings/known_rank_files.h"
#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/hf_json_document.h"
#include "tokenizer/loaders/hf_json_file.h"
#include "tokenizer/loaders/loaders.h"
#include "tokenizer/special/preset_tokens.h"
#include "tokenizer/split/patterns.h"

namespace vellum {

namespace {

constexpr std::string_view kAuto = "auto";

// The file name without its directory and its last suffix, as Python's Path.stem.
std::string_view stem_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return name;
}

// The model type a tokenizer.json declares, when it is a string other than "BPE".
std::optional<std::string> other_model_type(const nlohmann::json& model_options) {
    const auto type = model_options.find("type");
    if (type == model_options.end() || !type->is_string() || type->get<std::string>() == "BPE") return std::nullopt;
    return type->get<std::string>();
}

[[noreturn]] void refuse_model(const std::string& type) {
    throw std::invalid_argument("tokenizer.json declares a " + nlohmann::json(type).dump() +
                                " model; BPETokenizer reads BPE models only (use vellum_core.Tokenizer.from_file)");
}

// Refuses the file at `path` by its model type, if it declares another one than BPE;
// for a file that failed to load, so an unreadable file just returns.
void refuse_other_model_of(const std::string& path) {
    std::optional<std::string> type;
    try {
        type = other_model_type(
            parse_tokenizer_json(path, [](std::string contents) { return parse_hf_json(contents); }).components.model_options);
    } catch (const std::exception&) {
        return;  // the load's own error stands
    }
    if (type) refuse_model(*type);
}

enum class Models { any, bpe_only };

// load_hf_json_file, with a file that declares another model than BPE refused by name:
// always with bpe_only; with any (the plain loader, which reads every file whose vocab
// and merges it can, as it always has), only when the file fails to load, in place of
// the error about its vocab.
HfJsonFile load_bpe_json(const std::string& path, Models models, bool reachable_only = false) {
    std::optional<HfJsonFile> file;
    try {
        file.emplace(load_hf_json_file(path, reachable_only));
    } catch (const nlohmann::json::exception&) {
        refuse_other_model_of(path);
        throw;
    } catch (const std::runtime_error&) {
        refuse_other_model_of(path);
        throw;
    }
    if (models == Models::bpe_only) {
        if (std::optional<std::string> type = other_model_type(file->components.model_options)) refuse_model(*type);
    }
    return std::move(*file);
}

}  // namespace

BPETokenizer BPETokenizer::from_tiktoken_file(const std::string& path) {
    return BPETokenizer(load_tiktoken_file(path), AsciiRules{});
}

BPETokenizer BPETokenizer::from_hf_json(const std::string& tokenizer_json_path) {
    HfJsonFile file = load_bpe_json(tokenizer_json_path, Models::any);
    BPETokenizer tokenizer(std::move(file.vocabulary), AsciiRules{});
    tokenizer.add_special_tokens(std::move(file.added_tokens), SpecialUse::allowed_only);
    return tokenizer;
}

BPETokenizer BPETokenizer::from_tiktoken_file(const std::string& path, const std::string& pattern) {
    return from_tiktoken_file(path, pattern, std::nullopt);
}

BPETokenizer BPETokenizer::from_tiktoken_file(const std::string& path, const std::optional<std::string>& pattern,
                                              const std::optional<SpecialTokenIds>& special_tokens) {
    const auto given_or = [&](std::vector<AddedToken> known) {
        if (!special_tokens) return known;
        std::vector<AddedToken> given;
        for (const auto& [content, id] : *special_tokens) given.push_back({content, id});
        return given;
    };
    if (pattern && *pattern == kAuto) {
        // The content first, then the file name.
        RankFileTokens file = read_tiktoken_file(path);
        if (std::optional<KnownRankFile> known = recognise_rank_file(file)) {
            if (known->used != 0) file.tokens.resize(known->used);
            for (RankedToken& token : file.tokens) token.rank += known->id_offset;
            BPETokenizer tokenizer = from_rank_vocabulary(rank_vocabulary(file.tokens), std::move(known->splitter),
                                                          given_or(std::move(known->special_tokens)));
            tokenizer.set_name(std::move(known->name), false);
            return tokenizer;
        }
        const std::string_view stem = stem_of(path);
        std::optional<Splitter> splitter = preset_splitter(stem);
        if (!splitter) {
            throw std::invalid_argument("pattern=\"auto\" does not know this file's content and found no preset for "
                                        "its name " + text_for_message(std::string(stem)) + "; the presets are " +
                                        preset_names());
        }
        BPETokenizer tokenizer = from_rank_vocabulary(rank_vocabulary(file.tokens), std::move(*splitter),
                                                      given_or(preset_special_tokens(stem)));
        tokenizer.set_name(std::string(stem), false);
        return tokenizer;
    }
    // The pattern is settled first: a wrong one fails before the file is read.
    std::optional<Splitter> splitter;
    std::string_view preset;  // the preset's name, whose special tokens are known
    if (!pattern) {
        splitter = AsciiRules{};
    } else {
        splitter = splitter_for_pattern(*pattern);
        if (preset_splitter(*pattern)) preset = *pattern;
    }
    return from_rank_vocabulary(load_tiktoken_file(path), std::move(*splitter), given_or(preset_special_tokens(preset)));
}

BPETokenizer BPETokenizer::from_rank_vocabulary(BpeVocabulary vocabulary, Splitter splitter,
                                                std::vector<AddedToken> special_tokens) {
    BPETokenizer tokenizer(std::move(vocabulary), std::move(splitter));
    tokenizer.add_special_tokens(std::move(special_tokens), SpecialUse::decoded);
    return tokenizer;
}

BPETokenizer BPETokenizer::from_hf_json(const std::string& tokenizer_json_path, const std::string& pattern) {
    if (pattern == kAuto) {
        HfJsonFile file = load_bpe_json(tokenizer_json_path, Models::bpe_only, /*reachable_only=*/true);
        HfAutoPipeline pipeline = hf_auto_pipeline(file.components);
        BPETokenizer tokenizer(std::move(file.vocabulary), std::move(pipeline.splitter),
                               std::move(pipeline.normalizer), pipeline.ignore_merges);
        tokenizer.add_special_tokens(std::move(file.added_tokens), SpecialUse::file_declared);
        return tokenizer;
    }
    Splitter splitter = splitter_for_pattern(pattern);
    HfJsonFile file = load_bpe_json(tokenizer_json_path, Models::bpe_only, /*reachable_only=*/true);
    BPETokenizer tokenizer(std::move(file.vocabulary), std::move(splitter));
    tokenizer.add_special_tokens(std::move(file.added_tokens), SpecialUse::decoded);
    return tokenizer;
}

}  // namespace vellum
