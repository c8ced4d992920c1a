#include "tokenizer/special/preset_tokens.h"

namespace vellum {

std::vector<AddedToken> preset_special_tokens(std::string_view preset) {
    if (preset == "r50k_base" || preset == "p50k_base" || preset == "gpt2") return {{"<|endoftext|>", 50256}};
    if (preset == "cl100k_base") {
        return {{"<|endoftext|>", 100257},
                {"<|fim_prefix|>", 100258},
                {"<|fim_middle|>", 100259},
                {"<|fim_suffix|>", 100260},
                {"<|endofprompt|>", 100276}};
    }
    if (preset == "o200k_base") return {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}};
    return {};
}

}  // namespace vellum
