#include "tokenizer/loaders/tokenizer_json_model.h"
#include "tokenizer/loaders/tokenizer_json_unigram.h"

#include <utility>

#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/json_fields.h"

namespace vellum {

namespace {

using nlohmann::json;

std::vector<std::pair<std::string, int32_t>> read_vocab(const JsonFields& fields) {
    const json* vocab = fields.find("vocab");
    if (vocab == nullptr) JsonFields::fail(fields.path("vocab"), "is missing");
    if (!vocab->is_object()) JsonFields::fail(fields.path("vocab"), "must be an object of token ids");
    std::vector<std::pair<std::string, int32_t>> entries;
    entries.reserve(vocab->size());
    for (const auto& [token, id] : vocab->items()) {
        entries.emplace_back(token, json_token_id(id, fields.path("vocab") + "[" + text_for_message(token) + "]"));
    }
    return entries;
}

std::vector<std::pair<std::string, std::string>> read_merges(const JsonFields& fields) {
    std::vector<std::pair<std::string, std::string>> merges;
    const json* list = fields.find("merges");
    if (list == nullptr) return merges;
    if (!list->is_array()) JsonFields::fail(fields.path("merges"), "must be a list");
    merges.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& merge = (*list)[i];
        const std::string path = fields.path("merges") + "[" + std::to_string(i) + "]";
        if (merge.is_string()) {
            // "left right": exactly one space, as the peer reads it.
            const std::string& text = merge.get_ref<const std::string&>();
            const std::size_t space = text.find(' ');
            if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
                JsonFields::fail(path, "must be two tokens separated by one space");
            }
            merges.emplace_back(text.substr(0, space), text.substr(space + 1));
        } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
            merges.emplace_back(merge[0].get<std::string>(), merge[1].get<std::string>());
        } else {
            JsonFields::fail(path, "must be a string \"left right\" or a list of two strings");
        }
    }
    return merges;
}

BpeModelConfig read_bpe(const JsonFields& fields, std::vector<std::string>& unsupported, const ModelReadOptions& options) {
    BpeModelConfig config;
    if (const std::optional<double> dropout = fields.optional_number("dropout"); dropout && *dropout != 0.0) {
        unsupported.push_back(fields.path("dropout") + " " + fields.find("dropout")->dump());
    }
    config.unk_token = fields.optional_string("unk_token");
    config.continuing_subword_prefix = fields.string("continuing_subword_prefix", "");
    config.end_of_word_suffix = fields.string("end_of_word_suffix", "");
    config.fuse_unk = fields.boolean("fuse_unk", false);
    config.byte_fallback = fields.boolean("byte_fallback", false);
    config.ignore_merges = fields.boolean("ignore_merges", false);
    config.byte_level = options.byte_level;
    config.vocab = read_vocab(fields);
    config.merges = read_merges(fields);
    return config;
}

WordPieceModelConfig read_wordpiece(const JsonFields& fields) {
    WordPieceModelConfig config;
    config.unk_token = fields.string("unk_token", config.unk_token);
    config.continuing_subword_prefix = fields.string("continuing_subword_prefix", config.continuing_subword_prefix);
    config.max_input_chars_per_word = fields.count("max_input_chars_per_word", config.max_input_chars_per_word);
    config.vocab = read_vocab(fields);
    return config;
}

WordLevelModelConfig read_wordlevel(const JsonFields& fields) {
    WordLevelModelConfig config;
    config.unk_token = fields.string("unk_token", config.unk_token);
    config.vocab = read_vocab(fields);
    return config;
}

Model placeholder() { return WordLevelModel(WordLevelModelConfig{}); }

}  // namespace

Model read_model(const json& model, std::vector<std::string>& unsupported, const ModelReadOptions& options) {
    const JsonFields fields(model, "model");
    const std::optional<std::string> type = fields.optional_string("type");
    if (!type) {
        unsupported.push_back("model without a type");
        return placeholder();
    }
    if (*type == "BPE") {
        const std::size_t before = unsupported.size();
        BpeModelConfig config = read_bpe(fields, unsupported, options);
        if (unsupported.size() != before) return placeholder();
        return BpeModel(config);
    }
    if (*type == "WordPiece") return WordPieceModel(read_wordpiece(fields));
    if (*type == "WordLevel") return WordLevelModel(read_wordlevel(fields));
    if (*type == "Unigram") return read_unigram_model(fields);
    unsupported.push_back("model type " + json(*type).dump());
    return placeholder();
}

}  // namespace vellum
