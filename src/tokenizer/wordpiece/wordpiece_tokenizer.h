#pragma once
// WordPieceTokenizer: greedy longest-match-first WordPiece over a vocab.txt, whose line
// numbers are the ids; words are split at ASCII whitespace, pieces after the first carry
// the "##" prefix, and a word that cannot be cut becomes UNK_ID.
//
// Filled once when built and only read afterwards; every operation is const and keeps
// its working state on the stack, so concurrent calls are safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/flat_map.h"
#include "tokenizer/wordpiece/wordpiece_trie.h"
#include "tokenizer/wordpiece/wordpiece_vocabulary.h"

namespace vellum {

class WordPieceTokenizer {
public:
    // Loads the vocab.txt at the path (loaders/loaders.h tells its failures).
    explicit WordPieceTokenizer(const std::string& vocab_txt_path);
    explicit WordPieceTokenizer(WordPieceVocabulary vocabulary);

    std::vector<int32_t> encode(const std::string& text) const;
    std::string decode(const std::vector<int32_t>& ids) const;
    std::size_t count(const std::string& text) const;

private:
    static constexpr int32_t UNK_ID = 100;

    template <class Sink>
    void encode_into(std::string_view text, Sink& sink) const;
    template <class Sink>
    void wordpiece_tokenize(std::string_view word, Sink& sink) const;
    WordPieceTrie::Match long_match(std::string_view word, std::size_t start) const;

    ByteStringMap vocab_;
    IdToBytesMap id_to_token_;

    // Derived when built: the same tokens as vocab_, as paths for the longest match.
    WordPieceTrie pieces_;
    int32_t continuation_node_ = WordPieceTrie::kNoNode;  // the trie node of "##"
    // Tokens longer than kMaxTrieToken stay out of the trie, whose nodes would cost tens
    // of bytes per byte of such a token; matching tries their lengths, longest first.
    static constexpr std::size_t kMaxTrieToken = 256;
    std::vector<std::size_t> long_token_lengths_;  // distinct, descending
};

}  // namespace vellum
