#include "tokenizer/special/preset_tokens.h"

#include <string>

namespace vellum {

std::vector<AddedToken> preset_special_tokens(std::string_view preset) {
    if (preset == "r50k_base" || preset == "p50k_base" || preset == "gpt2") return {{"<|endoftext|>", 50256}};
    if (preset == "p50k_edit") {
        return {{"<|endoftext|>", 50256}, {"<|fim_prefix|>", 50281}, {"<|fim_middle|>", 50282}, {"<|fim_suffix|>", 50283}};
    }
    if (preset == "cl100k_base") {
        return {{"<|endoftext|>", 100257},
                {"<|fim_prefix|>", 100258},
                {"<|fim_middle|>", 100259},
                {"<|fim_suffix|>", 100260},
                {"<|endofprompt|>", 100276}};
    }
    if (preset == "o200k_base") return {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}};
    if (preset == "o200k_harmony") {
        std::vector<AddedToken> tokens = {
            {"<|endoftext|>", 199999},       {"<|endofprompt|>", 200018},     {"<|startoftext|>", 199998},
            {"<|reserved_200000|>", 200000}, {"<|reserved_200001|>", 200001}, {"<|return|>", 200002},
            {"<|constrain|>", 200003},       {"<|reserved_200004|>", 200004}, {"<|channel|>", 200005},
            {"<|start|>", 200006},           {"<|end|>", 200007},             {"<|message|>", 200008},
            {"<|reserved_200009|>", 200009}, {"<|reserved_200010|>", 200010}, {"<|reserved_200011|>", 200011},
            {"<|call|>", 200012},
        };
        for (int32_t id = 200013; id < 201088; ++id) tokens.push_back({"<|reserved_" + std::to_string(id) + "|>", id});
        return tokens;
    }
    return {};
}

}  // namespace vellum
