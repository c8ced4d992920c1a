#pragma once
// The Unigram model: a text is cut into the pieces whose scores (log probabilities)
// sum highest, found by a Viterbi search over all the ways the vocabulary cuts it.
// Implements the model seam of model/model_token.h.
//
// Rules, as HuggingFace tokenizers and SentencePiece have them:
//  - the search steps through the text one UTF-8 character at a time (a byte that does
//    not start a character counts as one); a piece may end only where a character
//    ends or where it ends by its own bytes;
//  - a character that starts no one-character piece may also be taken alone as the
//    unknown piece, scored at the lowest piece score less 10;
//  - of equal totals, the cut found first wins: the one whose last piece starts
//    earliest;
//  - consecutive unknown characters fuse into one unknown token; with byte_fallback a
//    fused run becomes one <0xNN> token per byte, each spanning the whole run.
// Path totals are summed in double precision, as in both peers, so that on a long text
// their rounding decides near-ties as it does there. The peers differ in small ways,
// chosen by `rules`:
//  - HuggingFace: every piece takes part; the lowest score
//    is over all pieces; a fused run that is itself a piece takes that piece's id, and
//    byte fallback with a <0xNN> piece missing gives the unknown token instead.
//  - SentencePiece: scores are single precision; only normal, user-defined and unused
//    pieces are in the search, and unused ones never match; a user-defined piece
//    scores (its byte length times the highest normal score) less 0.1, so that it
//    always wins; the lowest score is over normal pieces.
// A text with a character no piece covers, in a model without unk_id, is a
// std::invalid_argument from tokenize(), as HuggingFace refuses it: giving no id
// would lose text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/model/model_token.h"
#include "tokenizer/model/unigram/piece_trie.h"
#include "tokenizer/model/unigram/piece_words.h"
#include "tokenizer/model/unigram/unigram_piece.h"

namespace vellum {

// "<0xNN>", the piece of one byte in byte fallback.
std::string byte_piece_name(unsigned char byte);
// The bytes of the UTF-8 character at pos (pos < text.size()); 1 for a byte that starts
// no valid character.
uint32_t utf8_length_at(std::string_view text, std::size_t pos) noexcept;

enum class UnigramRules : uint8_t { huggingface, sentencepiece };

// The plain value a loader reads; the id of a piece is its index.
struct UnigramConfig {
    std::vector<UnigramPiece> pieces;
    std::optional<int32_t> unk_id;
    bool byte_fallback = false;
    UnigramRules rules = UnigramRules::huggingface;
};

class UnigramModel : public PieceVocabulary {
public:
    // Throws std::invalid_argument for an unk_id outside the vocabulary, or an unk_id
    // given with an empty vocabulary.
    explicit UnigramModel(UnigramConfig config);

    void tokenize(std::string_view piece, std::vector<ModelToken>& out) const;

    // One call's state: the cuts of the words met so far, on this thread (thread_words:
    // they outlive the call).
    //  - A piece is searched from a total of 0 in both peers, so a short piece is cut
    //    the same way wherever it occurs and is looked up, not searched.
    //  - When no piece crosses a word's start (piece_words.h), a long piece's search
    //    passes each word's start with one best total T, and what follows is the
    //    word's own search begun from T. Begun from 0 instead, it differs only by
    //    rounding; so a word's cut found from 0 is taken when each choice on its path
    //    won by more than the rounding that T can add (margin_bound), and the total
    //    after it is its path's scores added to T one by one, as the peers add them.
    //    A word with a closer choice is searched from T.
    class Session {
    public:
        explicit Session(const UnigramModel& model) : model_(model), words_(thread_words<Words>(model.serial_)) {}
        // The unknown token's string is the text it covers, as both peers spell it.
        bool surface_token(int32_t id) const noexcept { return model_.unk_id() == id; }
        void tokenize(std::string_view piece, std::vector<ModelToken>& out, const char* = nullptr);

    private:
        struct Path {
            double margin;         // the closest choice on the word's path
            uint32_t first_score;  // into scores_: the path's piece scores, in order
            uint32_t score_count;
        };
        using Cache = PieceWordCache<Path>;
        struct WordCut {
            const ModelToken* tokens;
            uint32_t count;
            double margin;
            const double* scores;
            uint32_t score_count;
        };
        // The cut of a word from 0, found or made; valid until the next call.
        WordCut cut_of(std::string_view word);

        struct Words {
            Cache cuts;
            std::vector<double> scores;
        };
        const UnigramModel& model_;
        Words& words_;
        std::vector<ModelToken> scratch_;
        std::vector<double> scratch_scores_;
    };
    Session session() const { return Session(*this); }

    std::optional<int32_t> unk_id() const noexcept { return unk_id_; }
    bool byte_fallback() const noexcept { return byte_fallback_; }
    UnigramRules rules() const noexcept { return rules_; }
    // The id of the <0xNN> piece of each byte, or -1.
    int32_t byte_piece_id(unsigned char byte) const noexcept { return byte_ids_[byte]; }

private:
    // What a search reports besides the tokens, when asked.
    struct PathInfo {
        double margin = 0.0;
        std::vector<double>* scores = nullptr;  // the path's piece scores are appended
    };
    // Searches `text` with the total `base` before it and appends its tokens, their
    // ranges moved by `shift`; gives the best total at its end.
    template <bool Track>
    double search(std::string_view text, double base, uint32_t shift, std::vector<ModelToken>& out, PathInfo* info) const;
    void emit_unknown(std::string_view text, uint32_t start, uint32_t end, uint32_t shift, std::vector<ModelToken>& out) const;
    // How much a total of `total` before a word of `bytes` bytes can move its choices.
    double margin_bound(double total, std::size_t bytes) const noexcept;

    PieceTrie trie_;                                // the pieces the search may take
    std::vector<double> scores_;                    // per id, as the search adds them
    std::optional<int32_t> unk_id_;
    double unknown_score_ = 0.0;
    double largest_score_ = 0.0;                    // of |score| over the search's pieces
    bool byte_fallback_ = false;
    bool by_words_ = false;                         // no piece crosses a word's start
    std::size_t ring_mask_ = 7;                     // 2^k - 1 at or above the longest piece's bytes
    UnigramRules rules_ = UnigramRules::huggingface;
    int32_t byte_ids_[256];
    uint64_t serial_ = next_model_serial();
};

}  // namespace vellum
