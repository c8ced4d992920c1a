#pragma once
// WordPieceModel: greedy longest-match-first WordPiece of one pre-token, as HuggingFace
// tokenizers' WordPiece model gives it (the model seam: model_token.h).
//
// At each position the longest token that ends where a character ends wins, looked up
// as it stands at the start and behind continuing_subword_prefix after it. A piece of
// more than max_input_chars_per_word characters, or one that cannot be cut, is the
// unknown token over the whole piece (nothing, when the vocabulary lacks it, where the
// peer fails the call). The ranges are each token's bytes in the piece.
//
// Built once from the plain WordPieceModelConfig; only read after. A Session keeps the
// words it has cut in the word caches (word_cache.h), one value per token: its id, whose
// length follows from its text and its place (the prefix is not in the piece), or -1 for
// the unknown token over the whole piece.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/model/model_token.h"
#include "tokenizer/model/token_table.h"
#include "tokenizer/model/word_cache_name.h"
#include "tokenizer/wordpiece/wordpiece_trie.h"

namespace vellum {

struct WordPieceModelConfig {
    std::vector<std::pair<std::string, int32_t>> vocab;
    std::string unk_token = "[UNK]";
    std::string continuing_subword_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
};

class WordPieceModel : public TokenTableModel {
public:
    explicit WordPieceModel(const WordPieceModelConfig& config);

    class Session {
    public:
        Session(const WordPieceModel& model, std::size_t text_bytes) : model_(model), cache_(model.cache_name_.owner(), text_bytes) {}
        void tokenize(std::string_view piece, std::vector<ModelToken>& out, const char* buffer_end = nullptr);

    private:
        const WordPieceModel& model_;
        LeasedWordCache cache_;
        std::vector<ModelToken> scratch_;
    };
    Session session(std::size_t text_bytes = 0) const { return Session(*this, text_bytes); }

    void tokenize(std::string_view piece, std::vector<ModelToken>& out) const;

    const std::string& unk_token() const noexcept { return unk_token_; }
    const std::string& continuing_subword_prefix() const noexcept { return prefix_; }
    std::size_t max_input_chars_per_word() const noexcept { return max_chars_; }

private:
    WordPieceTrie trie_;
    std::string unk_token_;
    std::optional<int32_t> unk_id_;
    std::string prefix_;
    int32_t continuation_node_ = WordPieceTrie::kNoNode;
    std::size_t max_chars_ = 100;
    std::vector<uint32_t> token_length_;  // id -> bytes of its text; empty when ids are too sparse to cache
    WordCacheName cache_name_;
};

}  // namespace vellum
