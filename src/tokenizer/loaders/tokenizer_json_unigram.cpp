#include "tokenizer/loaders/tokenizer_json_unigram.h"

#include <stdexcept>

#include "tokenizer/loaders/loaders.h"

namespace vellum {

UnigramModel read_unigram_model(const JsonFields& model) {
    UnigramSpec spec;
    spec.rules = UnigramRules::huggingface;
    spec.byte_fallback = model.boolean("byte_fallback", false);
    if (const nlohmann::json* unk = model.find("unk_id")) spec.unk_id = json_token_id(*unk, model.path("unk_id"));
    const nlohmann::json* vocab = model.find("vocab");
    if (vocab != nullptr) {
        if (!vocab->is_array()) JsonFields::fail(model.path("vocab"), "must be a list of [piece, score] pairs");
        spec.pieces.reserve(vocab->size());
        for (std::size_t i = 0; i < vocab->size(); ++i) {
            const nlohmann::json& entry = (*vocab)[i];
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
                JsonFields::fail(model.path("vocab") + "[" + std::to_string(i) + "]", "must be a [piece, score] pair");
            }
            spec.pieces.push_back({entry[0].get<std::string>(), entry[1].get<double>(), UnigramPieceKind::normal});
        }
    }
    try {
        return UnigramModel(std::move(spec));
    } catch (const std::invalid_argument& error) {
        JsonFields::fail(model.path("unk_id"), std::string("is wrong: ") + error.what());
    }
}

PrecompiledStep read_precompiled(const JsonFields& normalizer) {
    const nlohmann::json* charsmap = normalizer.find("precompiled_charsmap");
    if (charsmap == nullptr || !charsmap->is_string()) {
        JsonFields::fail(normalizer.path("precompiled_charsmap"), "must be a base64 string");
    }
    std::string blob;
    base64_decode(charsmap->get<std::string>(), blob);
    if (blob.empty()) JsonFields::fail(normalizer.path("precompiled_charsmap"), "is empty");
    try {
        auto map = std::make_shared<const PrecompiledCharsmap>(blob);
        if (!map->replacements_are_utf8()) {
            JsonFields::fail(normalizer.path("precompiled_charsmap"), "has replacements that are not UTF-8");
        }
        return PrecompiledStep{std::move(map)};
    } catch (const std::invalid_argument& error) {
        const std::string what = error.what();
        if (what.rfind("tokenizer.json:", 0) == 0) throw;
        JsonFields::fail(normalizer.path("precompiled_charsmap"), "is broken: " + what);
    }
}

}  // namespace vellum
