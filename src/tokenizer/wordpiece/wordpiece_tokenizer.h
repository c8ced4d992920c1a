#pragma once
// WordPieceTokenizer: greedy longest-match-first WordPiece over a vocab.txt, whose line
// numbers are the ids; words are split at ASCII whitespace, pieces after the first carry
// the "##" prefix, and a word that cannot be cut becomes UNK_ID.
//
// Built with pipeline settings (bert(), from_hf_json()), it tokenises as BERT models do
// instead: added tokens are cut out of the text first, the rest is normalised and split
// by BertNormalizer and BertPreTokenizer, a word is cut at character boundaries behind
// the settings' continuation prefix, and a word over the length limit or that cannot be
// cut becomes the settings' unknown token. Which of the two ways a tokenizer takes is
// settled once per call.
//
// Filled once when built and only read afterwards; every operation is const and keeps
// its working state on the stack, so concurrent calls are safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/flat_map.h"
#include "tokenizer/wordpiece/bert_pre_tokenizer.h"
#include "tokenizer/wordpiece/wordpiece_pipeline.h"
#include "tokenizer/wordpiece/wordpiece_trie.h"
#include "tokenizer/wordpiece/wordpiece_vocabulary.h"

namespace vellum {

class WordPieceTokenizer {
public:
    // Loads the vocab.txt at the path (loaders/loaders.h tells its failures).
    explicit WordPieceTokenizer(const std::string& vocab_txt_path);
    explicit WordPieceTokenizer(WordPieceVocabulary vocabulary);
    // The BERT pipeline. Throws std::invalid_argument when the vocabulary lacks the
    // unknown token or an id it is told of is negative.
    WordPieceTokenizer(WordPieceVocabulary vocabulary, WordPiecePipelineSettings settings);

    // The pipeline of HF's BertWordPieceTokenizer(vocab, lowercase=...) over a vocab.txt:
    // clean-up and CJK isolation on, accents stripped when lower-casing, "[UNK]" as the
    // unknown token, and those of [PAD] [UNK] [CLS] [SEP] [MASK] that the file holds as
    // added tokens; [CLS] and [SEP] go around a sequence. Each of [UNK], [CLS] and [SEP]
    // missing is a std::invalid_argument naming it.
    static WordPieceTokenizer bert(const std::string& vocab_txt_path, bool lowercase);
    // A WordPiece tokenizer.json (loaders/loaders.h tells what it may declare).
    static WordPieceTokenizer from_hf_json(const std::string& path);

    std::vector<int32_t> encode(std::string_view text) const;
    std::string decode(const std::vector<int32_t>& ids) const;
    std::size_t count(std::string_view text) const;
    // With add_special_tokens, the pipeline's sequence ids go around the text's; a
    // tokenizer without a pipeline has none, and asking for them is std::invalid_argument.
    std::vector<int32_t> encode(std::string_view text, bool add_special_tokens) const;
    std::size_t count(std::string_view text, bool add_special_tokens) const;

    // With skip_special_tokens false, the pipeline's special tokens are written out like
    // any other token; decode(ids) skips them. A tokenizer without a pipeline knows no
    // special token, so the flag changes nothing there.
    std::string decode(const std::vector<int32_t>& ids, bool skip_special_tokens) const;
    // What decode adds for one id: appends it to `out` and returns true, or returns false
    // when the id gives nothing (no token, or a special one skipped). `first` tells that
    // no earlier id gave anything, which decode writes without the space before it.
    bool append_piece(int32_t id, bool first, bool skip_special_tokens, std::string& out) const;

    // The vocabulary, as HF's tokenizers reads it: an added token of the pipeline before
    // the vocab.txt line of the same text or id.
    std::optional<int32_t> token_to_id(std::string_view token) const;
    std::optional<std::string_view> id_to_token(int32_t id) const;
    // Distinct tokens of the vocabulary, added tokens that it lacks not counted.
    std::size_t vocab_size() const noexcept { return vocab_.size(); }
    // The pipeline's special added tokens, in its order; none without a pipeline.
    std::vector<AddedToken> special_tokens() const;

private:
    struct Pipeline {
        BertPreTokenizer pre_tokenizer;
        AddedTokenMatcher added;
        int32_t unk_id;
        std::string prefix;
        int32_t continuation_node;
        std::size_t max_chars;
        std::vector<int32_t> sequence_prefix_ids;
        std::vector<int32_t> sequence_suffix_ids;
        WordPieceDecoderSettings decoder;
    };

    template <class Sink>
    void encode_pipeline(std::string_view text, bool add_special_tokens, Sink& sink) const;

    static constexpr int32_t UNK_ID = 100;

    template <class Sink>
    void encode_into(std::string_view text, Sink& sink) const;
    // How a word is cut: the prefix of the pieces after the first, with its trie node,
    // and the id of a word that cannot be cut. With AtBoundary (the BERT pipeline) a piece
    // also ends where a UTF-8 character does.
    struct WordCut {
        std::string_view prefix;
        int32_t continuation_node;
        int32_t unk_id;
    };
    template <bool AtBoundary, class Sink>
    void cut_word(std::string_view word, const WordCut& cut, Sink& sink) const;
    template <bool AtBoundary>
    WordPieceTrie::Match long_match(std::string_view word, std::size_t start, std::string_view prefix) const;

    ByteStringMap vocab_;
    IdToBytesMap id_to_token_;

    // Derived when built: the same tokens as vocab_, as paths for the longest match.
    WordPieceTrie pieces_;
    int32_t continuation_node_ = WordPieceTrie::kNoNode;  // the trie node of "##"
    // Tokens longer than kMaxTrieToken stay out of the trie, whose nodes would cost tens
    // of bytes per byte of such a token; matching tries their lengths, longest first.
    static constexpr std::size_t kMaxTrieToken = 256;
    std::vector<std::size_t> long_token_lengths_;  // distinct, descending

    std::shared_ptr<const Pipeline> pipeline_;  // null: today's whitespace words
};

}  // namespace vellum
