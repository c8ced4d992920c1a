#pragma once
// BPETokenizer: byte-pair encoding over a vocabulary loaded from a tiktoken rank file or
// a HuggingFace tokenizer.json (loaders/loaders.h).
//
// encode() runs the pipeline: the normaliser, when there is one (normalize/normalizer.h),
// rewrites the text, the splitter (split/splitter.h) cuts it into pre-tokens and the
// merge loop (merge_loop.h) merges each one into ids. With ignore_merges, a pre-token
// that is itself a token is that token, before any merging (a rank file always works
// that way). decode() joins
// token bytes and skips ids without a token; count() is the length of encode(). A
// default-constructed tokenizer is not loaded and numbers the whitespace-separated
// words instead.
//
// Filled once when built and only read afterwards; every operation is const and keeps
// its working state on the stack, so concurrent calls are safe.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/bpe/bpe_vocabulary.h"
#include "tokenizer/bpe/merge_loop.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/normalize/normalizer.h"
#include "tokenizer/split/splitter.h"

namespace vellum {

class BPETokenizer {
public:
    BPETokenizer() = default;
    // A loaded tokenizer; its vocabulary must not be empty.
    BPETokenizer(BpeVocabulary vocabulary, Splitter splitter);
    BPETokenizer(BpeVocabulary vocabulary, Splitter splitter, std::optional<Normalizer> normalizer,
                 bool ignore_merges);

    // The loaders with the default splitter.
    static BPETokenizer from_tiktoken_file(const std::string& path);
    static BPETokenizer from_hf_json(const std::string& tokenizer_json_path);
    // The loaders with the splitter that `pattern` names (split/patterns.h). "auto" is,
    // for a rank file, the preset named by the file name without its last suffix, and
    // for a tokenizer.json, what the file declares. An unknown stem is an
    // std::invalid_argument that lists the presets.
    static BPETokenizer from_tiktoken_file(const std::string& path, const std::string& pattern);
    static BPETokenizer from_hf_json(const std::string& tokenizer_json_path, const std::string& pattern);

    std::vector<int32_t> encode(const std::string& text) const;
    std::string decode(const std::vector<int32_t>& ids) const;
    std::size_t count(const std::string& text) const;
    bool is_loaded() const { return !vocab_.empty(); }

private:
    template <class Sink>
    void encode_into(std::string_view text, Sink& sink) const;
    template <class Split, class Sink>
    void encode_split(const Split& split, std::string_view text, Sink& sink) const;
    template <class Sink>
    bool from_byte_tables(std::string_view word, Sink& sink) const;
    // `words` are the key words of `word` (flat_map.h).
    template <class Sink>
    void bpe_word(std::string_view word, const KeyWords& words, MergeState& state, Sink& sink) const;
    const int32_t* whole_token(std::string_view word, const KeyWords& words) const;
    void merge_by_list(std::string_view word, MergeState& state) const;
    void merge_by_ranks(std::string_view word, MergeState& state) const;
    template <class Sink>
    static void naive_word_count(std::string_view text, Sink& sink);

    void build_merge_rules();
    void build_byte_tables();

    ByteStringMap vocab_;
    IdToBytesMap id_to_token_;
    std::vector<BpeMerge> merges_;
    MergeRule merge_rule_ = MergeRule::merge_list;
    Splitter splitter_;
    std::optional<Normalizer> normalizer_;
    bool ignore_merges_ = false;

    // Derived when built from the tables above.
    // merge_list: a piece is a symbol; single bytes are symbols 0-255.
    FlatIntMap<PairMerge> pair_rules_;      // (left symbol << 32 | right symbol) -> merge
    std::vector<PairMerge> byte_pair_rules_;  // the same for two single bytes, dense
    std::vector<int32_t> symbol_ids_;       // symbol -> token id, 0 when none
    // rank_file: a piece is its token id.
    std::vector<int32_t> byte_ids_;         // id of each single byte, 0 when none
    std::vector<int32_t> byte_pair_ids_;    // id of each two-byte token, kNoPairToken when none
    static constexpr int32_t kNoPairToken = std::numeric_limits<int32_t>::max();
};

}  // namespace vellum
