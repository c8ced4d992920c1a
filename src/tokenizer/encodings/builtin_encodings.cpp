#include "tokenizer/encodings/builtin_encodings.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tokenizer/encodings/builtin_vocab_layout.h"
#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/loaders.h"
#include "tokenizer/special/preset_tokens.h"
#include "tokenizer/split/patterns.h"

extern "C" const char vellum_builtin_vocab[];
extern "C" const char vellum_builtin_vocab_end[];

namespace vellum {

namespace {

struct Encoding {
    std::string_view name;
    std::string_view vocabulary;  // a builtin_vocab::Vocabulary
    std::string_view rules;       // a split preset
};

constexpr std::array<Encoding, 7> kEncodings = {{
    {"gpt2", "r50k_base", "gpt2"},
    {"r50k_base", "r50k_base", "r50k_base"},
    {"p50k_base", "p50k_base", "p50k_base"},
    {"p50k_edit", "p50k_base", "p50k_base"},
    {"cl100k_base", "cl100k_base", "cl100k_base"},
    {"o200k_base", "o200k_base", "o200k_base"},
    {"o200k_harmony", "o200k_base", "o200k_base"},
}};

constexpr std::array<std::string_view, kEncodings.size()> kNames = [] {
    std::array<std::string_view, kEncodings.size()> names{};
    for (std::size_t i = 0; i < kEncodings.size(); ++i) names[i] = kEncodings[i].name;
    return names;
}();

std::string_view blob() {
    const std::size_t size = static_cast<std::size_t>(vellum_builtin_vocab_end - vellum_builtin_vocab);
    // The layout was generated with the blob; a blob of another size is not the one it
    // describes.
    if (size != builtin_vocab::kBlobSize) throw std::logic_error("builtin_vocab.bin does not match its layout");
    return {vellum_builtin_vocab, size};
}

BpeVocabulary vocabulary_named(std::string_view name) {
    const std::string_view bytes = blob();
    for (const builtin_vocab::Vocabulary& vocabulary : builtin_vocab::kVocabularies) {
        if (vocabulary.name != name) continue;
        std::size_t count = 0;
        for (std::size_t b = 0; b < vocabulary.block_count; ++b) count += builtin_vocab::kBlocks[vocabulary.first_block + b].count;
        std::vector<RankedToken> tokens;
        tokens.reserve(count);
        for (std::size_t b = 0; b < vocabulary.block_count; ++b) {
            const builtin_vocab::Block& block = builtin_vocab::kBlocks[vocabulary.first_block + b];
            std::size_t at = block.offset;
            for (std::size_t i = 0; i < block.count; ++i) {
                const std::size_t length = static_cast<unsigned char>(bytes[at]);
                tokens.push_back({bytes.substr(at + 1, length), block.first_rank + static_cast<int32_t>(i)});
                at += 1 + length;
            }
        }
        return rank_vocabulary(tokens);
    }
    throw std::logic_error("no built-in vocabulary " + std::string(name));
}

}  // namespace

std::span<const std::string_view> builtin_encoding_names() { return kNames; }

BPETokenizer builtin_encoding(std::string_view name) {
    for (const Encoding& encoding : kEncodings) {
        if (encoding.name != name) continue;
        BPETokenizer tokenizer = BPETokenizer::from_rank_vocabulary(
            vocabulary_named(encoding.vocabulary), *preset_splitter(encoding.rules), preset_special_tokens(encoding.name));
        tokenizer.set_name(std::string(encoding.name), true);
        return tokenizer;
    }
    std::string names;
    for (const std::string_view known : kNames) names += (names.empty() ? "" : ", ") + std::string(known);
    throw std::invalid_argument("Unknown encoding " + text_for_message(std::string(name)) +
                                ". The built-in encodings are " + names + ".");
}

}  // namespace vellum
