#pragma once
// The two tokenizers of vellum_core.
//
// BPETokenizer: byte-pair encoding over a vocabulary loaded from a tiktoken rank file or
// a HuggingFace tokenizer.json. encode() splits the text into pre-tokens
// (pre_tokenizer.h) and merges each one (merge_loop.h); decode() joins token bytes and
// skips ids without a token; count() is the length of encode(). A default-constructed
// tokenizer is not loaded and numbers the whitespace-separated words instead.
//
// WordPieceTokenizer: greedy longest-match-first WordPiece over a vocab.txt, whose line
// numbers are the ids; words are split at ASCII whitespace, pieces after the first carry
// the "##" prefix, and a word that cannot be cut becomes UNK_ID.
//
// Both are filled once by their loader and only read afterwards; every operation is
// const and keeps its working state on the stack, so concurrent calls are safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flat_map.h"
#include "merge_loop.h"
#include "wordpiece_trie.h"

namespace vellum {

class BPETokenizer {
public:
    BPETokenizer() = default;

    static BPETokenizer from_tiktoken_file(const std::string& path);
    static BPETokenizer from_hf_json(const std::string& tokenizer_json_path);

    std::vector<int32_t> encode(const std::string& text) const;
    std::string decode(const std::vector<int32_t>& ids) const;
    std::size_t count(const std::string& text) const;
    bool is_loaded() const { return !vocab_.empty(); }

private:
    // How a loaded vocabulary decides which adjacent pieces merge.
    enum class MergeSource {
        merge_list,  // tokenizer.json: the ranked pairs of merges_
        rank_file,   // tiktoken: two pieces merge when their bytes join into a token
    };

    template <class Sink>
    void encode_into(std::string_view text, Sink& sink) const;
    template <class Sink>
    bool from_byte_tables(std::string_view word, Sink& sink) const;
    // `words` are the key words of `word` (flat_map.h).
    template <class Sink>
    void bpe_word(std::string_view word, const KeyWords& words, MergeState& state, Sink& sink) const;
    void merge_by_list(std::string_view word, MergeState& state) const;
    void merge_by_ranks(std::string_view word, MergeState& state) const;
    template <class Sink>
    static void naive_word_count(std::string_view text, Sink& sink);

    void load_tiktoken(const std::string& path);
    static void base64_decode(std::string_view in, std::string& out);
    void load_hf_json(const std::string& path);
    void build_merge_rules();

    ByteStringMap vocab_;
    IdToBytesMap id_to_token_;
    // The merge table in file order; where a pair occurs twice, the later rank holds.
    struct Merge {
        std::string left;
        std::string right;
        int32_t rank;
    };
    std::vector<Merge> merges_;

    // Derived once at load time from the tables above.
    MergeSource merge_source_ = MergeSource::merge_list;
    // merge_list: a piece is a symbol; single bytes are symbols 0-255.
    FlatIntMap<PairMerge> pair_rules_;      // (left symbol << 32 | right symbol) -> merge
    std::vector<PairMerge> byte_pair_rules_;  // the same for two single bytes, dense
    std::vector<int32_t> symbol_ids_;       // symbol -> token id, 0 when none
    // rank_file: a piece is its token id.
    std::vector<int32_t> byte_ids_;         // id of each single byte, 0 when none
    std::vector<int32_t> byte_pair_ids_;    // id of each two-byte token, INT32_MAX when none
};

class WordPieceTokenizer {
public:
    explicit WordPieceTokenizer(const std::string& vocab_txt_path);

    std::vector<int32_t> encode(const std::string& text) const;
    std::string decode(const std::vector<int32_t>& ids) const;
    std::size_t count(const std::string& text) const;

private:
    static constexpr int32_t UNK_ID = 100;

    void load_vocab(const std::string& path);
    template <class Sink>
    void encode_into(std::string_view text, Sink& sink) const;
    template <class Sink>
    bool from_byte_tables(std::string_view word, Sink& sink) const;
    template <class Sink>
    void wordpiece_tokenize(std::string_view word, Sink& sink) const;
    WordPieceTrie::Match long_match(std::string_view word, std::size_t start) const;

    ByteStringMap vocab_;
    IdToBytesMap id_to_token_;

    // Derived while loading: the same tokens as vocab_, as paths for the longest match.
    WordPieceTrie pieces_;
    int32_t continuation_node_ = WordPieceTrie::kNoNode;  // the trie node of "##"
    // Tokens longer than kMaxTrieToken stay out of the trie, whose nodes would cost tens
    // of bytes per byte of such a token; matching tries their lengths, longest first.
    static constexpr std::size_t kMaxTrieToken = 256;
    std::vector<std::size_t> long_token_lengths_;  // distinct, descending
};

}  // namespace vellum
