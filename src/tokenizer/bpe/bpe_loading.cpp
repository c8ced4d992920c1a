// The BPE loaders' factories: a vocabulary file and the splitter a pattern names.

#include <stdexcept>
#include <utility>

#include "tokenizer/bpe/bpe_tokenizer.h"
#include "tokenizer/bpe/hf_auto.h"
#include "tokenizer/loaders/file_bytes.h"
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

}  // namespace

BPETokenizer BPETokenizer::from_tiktoken_file(const std::string& path) {
    return BPETokenizer(load_tiktoken_file(path), AsciiRules{});
}

BPETokenizer BPETokenizer::from_hf_json(const std::string& tokenizer_json_path) {
    HfJsonFile file = load_hf_json_file(tokenizer_json_path);
    BPETokenizer tokenizer(std::move(file.vocabulary), AsciiRules{});
    tokenizer.add_special_tokens(std::move(file.added_tokens), SpecialUse::allowed_only);
    return tokenizer;
}

BPETokenizer BPETokenizer::from_tiktoken_file(const std::string& path, const std::string& pattern) {
    return from_tiktoken_file(path, pattern, std::nullopt);
}

BPETokenizer BPETokenizer::from_tiktoken_file(const std::string& path, const std::optional<std::string>& pattern,
                                              const std::optional<SpecialTokenIds>& special_tokens) {
    // The pattern is settled first: a wrong one fails before the file is read.
    std::optional<Splitter> splitter;
    std::string_view preset;  // the preset's name, whose special tokens are known
    if (!pattern) {
        splitter = AsciiRules{};
    } else if (*pattern == kAuto) {
        splitter = preset_splitter(stem_of(path));
        if (!splitter) {
            throw std::invalid_argument("pattern=\"auto\" found no preset for the file name " +
                                        text_for_message(std::string(stem_of(path))) +
                                        "; the presets are " + preset_names());
        }
        preset = stem_of(path);
    } else {
        splitter = splitter_for_pattern(*pattern);
        if (preset_splitter(*pattern)) preset = *pattern;
    }
    std::vector<AddedToken> special;
    if (special_tokens) {
        for (const auto& [content, id] : *special_tokens) special.push_back({content, id});
    } else {
        special = preset_special_tokens(preset);
    }
    BPETokenizer tokenizer(load_tiktoken_file(path), std::move(*splitter));
    tokenizer.add_special_tokens(std::move(special), SpecialUse::decoded);
    return tokenizer;
}

BPETokenizer BPETokenizer::from_hf_json(const std::string& tokenizer_json_path, const std::string& pattern) {
    if (pattern == kAuto) {
        HfJsonFile file = load_hf_json_file(tokenizer_json_path, /*reachable_only=*/true);
        HfAutoPipeline pipeline = hf_auto_pipeline(file.components);
        BPETokenizer tokenizer(std::move(file.vocabulary), std::move(pipeline.splitter),
                               std::move(pipeline.normalizer), pipeline.ignore_merges);
        tokenizer.add_special_tokens(std::move(file.added_tokens), SpecialUse::file_declared);
        return tokenizer;
    }
    Splitter splitter = splitter_for_pattern(pattern);
    HfJsonFile file = load_hf_json_file(tokenizer_json_path, /*reachable_only=*/true);
    BPETokenizer tokenizer(std::move(file.vocabulary), std::move(splitter));
    tokenizer.add_special_tokens(std::move(file.added_tokens), SpecialUse::decoded);
    return tokenizer;
}

}  // namespace vellum
