#include "tokenizer/loaders/tokenizer_json_unigram.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "tokenizer/loaders/loaders.h"

namespace vellum {

namespace {

// The double HuggingFace tokenizers reads for a JSON number: serde_json, without its
// float_roundtrip feature, takes the decimal significand as an integer, converts it and
// divides (or multiplies) it by a power of ten, which can be one unit in the last place
// away from the correctly rounded value that this JSON library gives. Scores that differ
// by that much decide ties between cuts with the same pieces in another order, so the
// peer's value is rebuilt from the shortest decimal form of ours (the form such files
// are written in).
double as_peer_reads(double value) {
    static const std::array<double, 309> powers = [] {
        std::array<double, 309> table{};
        for (int k = 0; k < 309; ++k) table[k] = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
        return table;
    }();
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc()) return value;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    if (e == std::string_view::npos) return value;
    bool negative = false;
    uint64_t significand = 0;
    int digits_after_point = 0;
    bool after_point = false;
    for (std::size_t i = 0; i < e; ++i) {
        const char c = text[i];
        if (c == '-') {
            negative = true;
        } else if (c == '.') {
            after_point = true;
        } else {
            significand = significand * 10 + static_cast<uint64_t>(c - '0');
            if (after_point) ++digits_after_point;
        }
    }
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    exponent -= digits_after_point;
    double f = static_cast<double>(significand);
    while (exponent < -308 && f != 0.0) {
        f /= powers[308];
        exponent += 308;
    }
    if (exponent > 308) return value;
    f = exponent >= 0 ? f * powers[static_cast<std::size_t>(exponent)] : f / powers[static_cast<std::size_t>(-exponent)];
    return negative ? -f : f;
}

}  // namespace

UnigramModel read_unigram_model(const JsonFields& model) {
    UnigramConfig config;
    config.rules = UnigramRules::huggingface;
    config.byte_fallback = model.boolean("byte_fallback", false);
    if (const nlohmann::json* unk = model.find("unk_id")) config.unk_id = json_token_id(*unk, model.path("unk_id"));
    const nlohmann::json* vocab = model.find("vocab");
    if (vocab != nullptr) {
        if (!vocab->is_array()) JsonFields::fail(model.path("vocab"), "must be a list of [piece, score] pairs");
        config.pieces.reserve(vocab->size());
        for (std::size_t i = 0; i < vocab->size(); ++i) {
            const nlohmann::json& entry = (*vocab)[i];
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
                JsonFields::fail(model.path("vocab") + "[" + std::to_string(i) + "]", "must be a [piece, score] pair");
            }
            const double score = entry[1].is_number_float() ? as_peer_reads(entry[1].get<double>()) : entry[1].get<double>();
            config.pieces.push_back({entry[0].get<std::string>(), score, UnigramPieceKind::normal});
        }
    }
    try {
        return UnigramModel(std::move(config));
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
