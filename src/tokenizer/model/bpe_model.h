#pragma once
// BpeModel: byte-pair encoding of one pre-token, as HuggingFace tokenizers' BPE model
// gives it (the model seam: model_token.h).
//
// A piece starts as its characters (UTF-8; a byte that starts no valid character is a
// character of its own), each looked up with continuing_subword_prefix before it when it
// is not the first and end_of_word_suffix after it when it is the last. A character the
// vocabulary lacks becomes, in this order: with byte_fallback, one <0xNN> token per byte
// when all of them exist; the unknown token, one per character, or one per run of them
// with fuse_unk; or nothing. Then the adjacent pair of lowest merge rank, the leftmost of
// equal ranks, merges until none has a rank (merge_loop.h). With ignore_merges a piece
// that is itself a token is that token.
//
// A byte-level model (the file's pre-tokenizer is ByteLevel) is given raw bytes: its
// characters are the bytes, spelled in the byte-level alphabet (bpe/byte_level.h) when
// looked up, and its tokens keep their spelled form for id_to_token. Tokens spelled with
// a character outside the alphabet are in the vocabulary but never produced, as in the
// peer. When every byte is a token and no prefix or suffix is set (every real byte-level
// file), it merges raw bytes with the merge rules and word caches of BPETokenizer.
//
// A piece that a SentencePiece-style file gives whole is cut into words where that
// cannot change the result (see cut_at_metaspace_), so that its words are cached.
//
// A token's range is the bytes of its characters, counted as the peer counts them: from
// the end of the token before, so a character that gives nothing (no unknown token, no
// byte fallback) shifts the ranges after it, as HuggingFace's offsets do.
//
// Built once from the plain BpeModelConfig; only read after. A Session holds one call's
// merge state and word cache, so a call tokenizes many pieces with one lease.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/bpe/merge_loop.h"
#include "tokenizer/bpe/merge_rules.h"
#include "tokenizer/bpe/word_cache.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/model/model_token.h"
#include "tokenizer/model/token_table.h"
#include "tokenizer/model/word_cache_name.h"

namespace vellum {

// A BPE model as a tokenizer.json declares it, tokens spelled as in the file.
struct BpeModelConfig {
    std::vector<std::pair<std::string, int32_t>> vocab;
    std::vector<std::pair<std::string, std::string>> merges;  // in rank order
    std::optional<std::string> unk_token;
    std::string continuing_subword_prefix;
    std::string end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
    bool byte_level = false;
};

class BpeModel : public TokenTableModel {
    struct Scratch {
        std::vector<int32_t> ids;
        std::vector<uint32_t> lengths;
        std::string key;
    };

public:
    // Throws std::invalid_argument, as the peer refuses such a file, for a merge whose
    // part or result is not a token, and for an unknown token that is not one.
    explicit BpeModel(const BpeModelConfig& config);

    class Session {
    public:
        explicit Session(const BpeModel& model, std::size_t text_bytes = 0)
            : model_(model), cache_(model.cache_name_.owner(), text_bytes) {}
        // `buffer_end`, when given, ends the buffer that holds `piece`, so that keys can
        // be read in whole words (word_cache.h).
        void tokenize(std::string_view piece, std::vector<ModelToken>& out, const char* buffer_end = nullptr);

    private:
        // visit(word) for each word of the piece, in order (cut_at_metaspace_), or the piece.
        template <class Visit>
        void for_each_word(std::string_view piece, Visit&& visit) const;

        const BpeModel& model_;
        LeasedWordCache cache_;
        MergeState state_;
        Scratch scratch_;
    };
    Session session(std::size_t text_bytes = 0) const { return Session(*this, text_bytes); }

    void tokenize(std::string_view piece, std::vector<ModelToken>& out) const { session().tokenize(piece, out); }

    bool byte_level() const noexcept { return byte_level_; }
    const std::optional<std::string>& unk_token() const noexcept { return unk_token_; }

private:
    friend class Session;

    // The peer's way, for any options: emit(id, length) for each token.
    template <class Emit>
    void tokenize_chars(std::string_view piece, MergeState& state, Scratch& scratch, Emit&& emit) const;
    // The fast byte-level way: sink(id) for each token, as BPETokenizer's merge list.
    template <class Sink>
    void tokenize_bytes(std::string_view piece, MergeState& state, Sink& sink) const;

    FlatIntMap<PairMerge> pair_rules_;  // (left id << 32 | right id) -> rank and merged id
    std::optional<std::string> unk_token_;
    std::optional<int32_t> unk_id_;
    std::string prefix_;
    std::string suffix_;
    bool fuse_unk_ = false;
    bool byte_fallback_ = false;
    bool ignore_merges_ = false;
    bool byte_level_ = false;
    std::vector<int32_t> byte_fallback_ids_;  // id of <0xNN>, -1 when none; empty without byte_fallback

    // SentencePiece-style files hand the model a whole text as one piece. Where no merge
    // joins a symbol that ends in another character to one that starts with U+2581, and
    // nothing else depends on where a piece starts or ends (no prefix, suffix or
    // ignore_merges), the piece merges the same cut before each U+2581 that follows
    // another character: the parts go through the word cache one by one.
    bool cut_at_metaspace_ = false;
    // Without a prefix or suffix, a character's id is a lookup by its packed bytes.
    bool plain_chars_ = false;
    // The most tokens a byte of a piece can give, for what the word cache can hold.
    std::size_t tokens_per_byte_ = 1;
    // Where a token's length follows from its id (packed_tokens_), the word cache keeps
    // one value per token instead of an (id, length) pair, so that it holds words twice
    // as long and hands back half as much: the id, whose length is its text's, or below
    // zero a byte fallback (-1 - byte, one byte long) or the unknown token (-256 - length).
    // That holds without a prefix or suffix when no merge takes a byte-fallback or the
    // unknown token as a part: every other token covers the bytes it spells.
    bool packed_tokens_ = false;
    std::vector<uint32_t> token_length_;  // id -> bytes of its text, with packed_tokens_
    std::vector<int16_t> fallback_byte_;  // id -> the byte of its <0xNN> token, -1 for none
    FlatIntMap<int32_t> char_ids_;
    std::array<int32_t, 128> ascii_ids_{};  // with plain_chars_: an ASCII character's id, -1 for none
    // Tells this model's merges apart in a thread's cache of recent ones (bpe_model.cpp);
    // a copy merges the same, so it keeps the number.
    uint64_t merges_serial_ = 0;

    // The fast byte-level way, when it applies.
    bool raw_bytes_ = false;
    ByteStringMap raw_vocab_;          // raw bytes -> id, tokens in the alphabet only
    ListMergeRules raw_rules_;
    std::vector<uint32_t> raw_length_;  // id -> bytes of its token
    WordCacheName cache_name_;
};

}  // namespace vellum
