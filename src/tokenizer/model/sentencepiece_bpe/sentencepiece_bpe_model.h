#pragma once
// SentencePieceBpeModel: byte-pair encoding as SentencePiece's BPE model gives it (the
// model seam: model/model_token.h). Unlike a merge list, merges come from the scores:
//
//  - the text starts as its characters, a user-defined piece (the longest at a place)
//    being one symbol that never merges;
//  - two adjacent symbols merge when their concatenation is a normal, user-defined or
//    unused piece; the pair of highest score merges first, the leftmost of equal
//    scores, until no pair merges;
//  - an unused piece that results is split back into the two symbols it came from;
//  - a character that is no piece is the unknown piece; a run of them is one token, or
//    with byte_fallback one <0xNN> token per byte (each spanning its character).
// A character that is not a piece never merges (SentencePiece's trainer makes no piece
// that holds one).
//
// When no piece crosses a word's start (piece_words.h) and "▁" is a piece, no merge
// crosses one either, and merging each word alone gives what merging the whole text
// does: merges inside one word keep their order. A call then cuts each short word once.
//
// Built once from the plain value a loader reads; only read after.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/bpe/merge_loop.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/model/model_token.h"
#include "tokenizer/model/unigram/piece_trie.h"
#include "tokenizer/model/unigram/piece_words.h"
#include "tokenizer/model/unigram/unigram_model.h"

namespace vellum {

struct SentencePieceBpeConfig {
    std::vector<UnigramPiece> pieces;  // piece, score and kind, id = index
    int32_t unk_id = 0;
    bool byte_fallback = false;
};

class SentencePieceBpeModel : public PieceVocabulary {
public:
    explicit SentencePieceBpeModel(SentencePieceBpeConfig config);

    class Session {
    public:
        explicit Session(const SentencePieceBpeModel& model)
            : model_(model), words_(thread_words<PieceWordCache<None>>(model.serial_)) {}
        // The unknown token's string is the text it covers, as both peers spell it.
        bool surface_token(int32_t id) const noexcept { return model_.unk_id() == id; }
        void tokenize(std::string_view piece, std::vector<ModelToken>& out, const char* = nullptr);

    private:
        struct None {};
        const SentencePieceBpeModel& model_;
        MergeState state_;
        std::vector<uint32_t> lengths_;
        PieceWordCache<None>& words_;  // this thread's, kept from call to call
    };
    Session session() const { return Session(*this); }

    void tokenize(std::string_view piece, std::vector<ModelToken>& out) const { session().tokenize(piece, out); }
    std::optional<int32_t> unk_id() const noexcept { return unk_id_; }

private:
    void tokenize_with(std::string_view text, std::vector<ModelToken>& out, MergeState& state,
                       std::vector<uint32_t>& lengths) const;
    void emit(int32_t id, uint32_t start, std::vector<ModelToken>& out) const;
    void emit_unknown(std::string_view text, uint32_t start, uint32_t end, std::vector<ModelToken>& out) const;

    std::unordered_map<std::string, int32_t> normal_;  // normal, user-defined and unused pieces
    FlatIntMap<PairMerge> pairs_;                      // (left id << 32 | right id) -> rank, merged id
    std::vector<std::pair<int32_t, int32_t>> split_;   // per unused id: the two pieces it splits into
    PieceTrie user_defined_;
    PieceTrie chars_;          // the pieces of one character
    int32_t ascii_ids_[256];   // the piece of each one-byte character, or -1
    int32_t space_id_ = -1;    // the piece "▁" (the commonest character), or -1
    bool has_user_defined_ = false;
    bool by_words_ = false;    // no piece crosses a word's start
    std::optional<int32_t> unk_id_;
    bool byte_fallback_ = false;
    int32_t byte_ids_[256];
    uint64_t serial_ = next_model_serial();
};

}  // namespace vellum
