#include "tokenizer/encodings/known_rank_files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "tokenizer/encodings/rank_file_fingerprints.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/special/preset_tokens.h"
#include "tokenizer/split/patterns.h"

namespace vellum {

namespace {

// The split rules each project gives tiktoken for its file. Llama 4's are o200k_base's,
// Whisper's GPT-2's.
constexpr std::string_view kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kTekkenPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Special tokens numbered one after another from `first`.
std::vector<AddedToken> numbered(const std::vector<std::string>& contents, int32_t first) {
    std::vector<AddedToken> tokens;
    tokens.reserve(contents.size());
    for (const std::string& content : contents) tokens.push_back({content, first++});
    return tokens;
}

void add_reserved(std::vector<std::string>& names, std::string_view stem, int first, int count) {
    for (int i = first; i < first + count; ++i) names.push_back("<|" + std::string(stem) + std::to_string(i) + "|>");
}

// llama-models 0.3.0, llama3/tokenizer.py: 256 tokens from id 128000.
std::vector<AddedToken> llama3_special_tokens() {
    std::vector<std::string> names = {
        "<|begin_of_text|>", "<|end_of_text|>", "<|reserved_special_token_0|>", "<|reserved_special_token_1|>",
        "<|finetune_right_pad_id|>", "<|step_id|>", "<|start_header_id|>", "<|end_header_id|>",
        "<|eom_id|>", "<|eot_id|>", "<|python_tag|>", "<|image|>",
    };
    add_reserved(names, "reserved_special_token_", 2, 256 - static_cast<int>(names.size()));
    return numbered(names, 128000);
}

// llama-models 0.3.0, llama4/tokenizer.py: 2048 tokens from id 200000.
std::vector<AddedToken> llama4_special_tokens() {
    std::vector<std::string> names = {"<|begin_of_text|>", "<|end_of_text|>", "<|fim_prefix|>", "<|fim_middle|>",
                                      "<|fim_suffix|>", "<|header_start|>", "<|header_end|>", "<|eom|>", "<|eot|>",
                                      "<|step|>"};
    add_reserved(names, "text_post_train_reserved_special_token_", 0, 6);
    names.insert(names.end(), {"<|python_start|>", "<|python_end|>", "<|finetune_right_pad|>"});
    add_reserved(names, "text_post_train_reserved_special_token_", 8, 61);
    names.insert(names.end(), {"<|image_start|>", "<|image_end|>", "<|vision_reserved_special_token_0|>",
                               "<|vision_reserved_special_token_1|>", "<|tile_x_separator|>", "<|tile_y_separator|>"});
    add_reserved(names, "vision_reserved_special_token_", 2, 4);
    names.insert(names.end(), {"<|image|>", "<|vision_reserved_special_token_6|>", "<|patch|>"});
    add_reserved(names, "vision_reserved_special_token_", 7, 1041);
    add_reserved(names, "reasoning_reserved_special_token_", 0, 8);
    names.insert(names.end(), {"<|reasoning_thinking_start|>", "<|reasoning_thinking_end|>"});
    add_reserved(names, "reserved_special_token_", 0, 2048 - static_cast<int>(names.size()));
    return numbered(names, 200000);
}

// qwen-agent 0.0.34, tokenization_qwen.py: from id 151643.
std::vector<AddedToken> qwen_special_tokens() {
    std::vector<std::string> names = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
    add_reserved(names, "extra_", 0, 205);
    return numbered(names, 151643);
}

// openai-whisper 20250625, tokenizer.py get_encoding("multilingual"), with its default
// of 99 languages (large-v3's 100 move every later id by one): from id 50257.
std::vector<AddedToken> whisper_special_tokens() {
    static constexpr std::array<std::string_view, 99> kLanguages = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su",
    };
    std::vector<std::string> names = {"<|endoftext|>", "<|startoftranscript|>"};
    for (const std::string_view language : kLanguages) names.push_back("<|" + std::string(language) + "|>");
    names.insert(names.end(), {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                               "<|nospeech|>", "<|notimestamps|>"});
    // Timestamps every 0.02 s from 0.00 to 30.00.
    for (int i = 0; i <= 1500; ++i) {
        const int hundredths = 2 * i;
        const std::string fraction = std::to_string(hundredths % 100);
        names.push_back("<|" + std::to_string(hundredths / 100) + "." + (fraction.size() < 2 ? "0" : "") + fraction + "|>");
    }
    return numbered(names, 50257);
}

// mistral-common 1.13.1 (tekken.py): a file without its own list has the 20 tokens of
// its first versions, then fillers up to 1000, numbered from 0.
std::vector<AddedToken> tekken_special_tokens() {
    std::vector<std::string> names = {
        "<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AVAILABLE_TOOLS]", "[/AVAILABLE_TOOLS]", "[TOOL_RESULTS]",
        "[/TOOL_RESULTS]", "[TOOL_CALLS]", "[IMG]", "<pad>", "[IMG_BREAK]", "[IMG_END]", "[PREFIX]", "[MIDDLE]",
        "[SUFFIX]", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]", "[TOOL_CONTENT]",
    };
    for (int i = static_cast<int>(names.size()); i < 1000; ++i) names.push_back("<SPECIAL_" + std::to_string(i) + ">");
    return numbered(names, 0);
}

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

inline uint64_t mix(uint64_t h, uint64_t word) noexcept {
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 32);
}

KnownRankFile known(std::string_view name, std::size_t lines) {
    const auto preset = [&](std::string_view rules) {
        return KnownRankFile{std::string(name), *preset_splitter(rules), preset_special_tokens(name)};
    };
    if (name == "r50k_base" || name == "p50k_base" || name == "cl100k_base" || name == "o200k_base") return preset(name);
    if (name == "llama3") return {std::string(name), splitter_for_regex(kLlama3Pattern), llama3_special_tokens()};
    if (name == "llama4") return {std::string(name), *preset_splitter("o200k_base"), llama4_special_tokens()};
    if (name == "qwen") return {std::string(name), splitter_for_regex(kQwenPattern), qwen_special_tokens()};
    if (name == "whisper_multilingual") return {std::string(name), *preset_splitter("gpt2"), whisper_special_tokens()};
    // tekken: 131,072 ids, the first 1000 its special tokens.
    return {std::string(name), splitter_for_regex(kTekkenPattern), tekken_special_tokens(), 1000,
            std::min<std::size_t>(lines, 131072 - 1000)};
}

}  // namespace

uint64_t rank_file_fingerprint(const RankFileTokens& file) noexcept {
    // Each token's words are read whole and masked to its length: the buffer runs on for
    // RankFileTokens::kPadding bytes past the last token, so no read leaves it.
    static_assert(RankFileTokens::kPadding >= 8);
    uint64_t h = mix(0, file.tokens.size());
    for (const RankedToken& token : file.tokens) {
        const std::string_view bytes = token.bytes;
        h = mix(h, uint64_t{static_cast<uint32_t>(token.rank)} << 32 | bytes.size());
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            h = mix(h, detail::low_bytes(word, std::min<std::size_t>(bytes.size() - i, 8)));
        }
    }
    return h;
}

std::optional<KnownRankFile> recognise_rank_file(const RankFileTokens& file) {
    const std::vector<RankedToken>& tokens = file.tokens;
    std::optional<uint64_t> hash;  // only for a file of a known size
    for (const rank_fingerprints::Fingerprint& fingerprint : rank_fingerprints::kKnown) {
        if (fingerprint.count != tokens.size()) continue;
        if (!hash) hash = rank_file_fingerprint(file);
        if (*hash == fingerprint.hash) return known(fingerprint.name, tokens.size());
    }
    return std::nullopt;
}

}  // namespace vellum
