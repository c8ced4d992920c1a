#pragma once
// Tokenizer: the one encode pipeline of every tokenizer.json, in HuggingFace tokenizers'
// order:
//
//   added-token split of the raw text (tokens with normalized: false), normaliser on each
//   remaining stretch (keeping the alignment), added-token split of the normalised
//   stretches (tokens with normalized: true), pre-tokeniser, model on each piece,
//   truncation, post-processor, padding.
//
// Decoding maps ids to their strings (added tokens first, then the model; unknown ids
// are left out, special ones too when asked), runs the decoder chain and joins; without
// a decoder the strings are joined by spaces. The result is bytes: the caller turns
// invalid UTF-8 into U+FFFD as HF does.
//
// Truncation and padding travel with each call (EncodeOptions) rather than living in the
// tokenizer, so that a binding may change them while other threads encode. Built once
// from a TokenizerConfig and only read afterwards: every call is const and safe to run
// concurrently.
//
// Token strings are left to the reader (Encoding::tokens empty) unless something in the
// pipeline needs them or would spell them otherwise than id_to_token: a text holding a
// token that the model spells by the text it covers, a post-processor that trims offsets by them or adds a
// special token spelled its own way, a pad token that is not its id's token.
//
// Failures: only what truncation refuses (truncation.h); any text, valid UTF-8 or not,
// encodes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tokenizer/pipeline/encoding.h"
#include "tokenizer/pipeline/pre_tokenized.h"
#include "tokenizer/pipeline/tokenizer_config.h"
#include "tokenizer/special/added_tokens.h"

namespace vellum {

struct EncodeOptions {
    bool add_special_tokens = true;
    std::optional<Truncation> truncation;
    std::optional<Padding> padding;  // a batch pads to its longest; one input to itself
};

class Tokenizer {
public:
    explicit Tokenizer(TokenizerConfig config);
    // The added-token tables point into config_, so a Tokenizer is neither copied nor moved.
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    Encoding encode(std::string_view first, const std::string_view* pair, const EncodeOptions& options) const;
    // Every input of a batch, padded together; on up to `threads` native threads.
    std::vector<Encoding> encode_batch(const std::vector<std::pair<std::string_view, std::optional<std::string_view>>>& inputs,
                                       const EncodeOptions& options, std::size_t threads) const;
    // len(encode(...).ids), without building the Encoding's other fields.
    std::size_t count(std::string_view first, const std::string_view* pair, const EncodeOptions& options) const;

    std::string decode(const std::vector<int32_t>& ids, bool skip_special_tokens) const;

    std::optional<int32_t> token_to_id(std::string_view token) const;
    const std::string* id_to_token(int32_t id) const;
    // (token, id) for the model's vocabulary, then the added tokens.
    std::vector<std::pair<std::string, int32_t>> vocabulary(bool with_added_tokens) const;
    std::size_t vocab_size(bool with_added_tokens) const;

    // The first pass, before truncation: the pieces of one text with their origin.
    PreTokenizedString pre_tokenize(std::string_view text) const;

    // The id whose token string is the text it covers rather than the vocabulary's, if
    // the model has one (a Unigram model's unknown token).
    std::optional<int32_t> surface_token_id() const;

    const TokenizerConfig& config() const noexcept { return config_; }
    const std::optional<Truncation>& default_truncation() const noexcept { return config_.truncation; }
    const std::optional<Padding>& default_padding() const noexcept { return config_.padding; }

private:
    // The tokens of one sequence, with type id `type_id` and offsets into its own text.
    Encoding encode_sequence(std::string_view text, uint32_t type_id) const;
    // The model on each piece of a text of `text_bytes` bytes: piece_text(piece) gives its
    // bytes, range_of(start, end) the original range of normalised bytes, asked in order.
    template <class PieceText, class RangeOf>
    Encoding encode_pieces(std::size_t text_bytes, uint32_t type_id, std::span<const Piece> pieces, PieceText piece_text,
                           RangeOf range_of) const;
    std::size_t count_sequence(std::string_view text) const;
    Encoding finish(Encoding first, std::optional<Encoding> second, const EncodeOptions& options) const;
    std::size_t added_by_post_processor(bool is_pair) const;
    const AddedToken* added_token(int32_t id) const noexcept;
    // Fills `encoding.tokens` (and its windows') from the ids where it is left empty.
    void spell_tokens(Encoding& encoding) const;
    // Whether the post-processor needs, or would spell otherwise, the token strings.
    bool post_processor_needs_tokens() const;
    // Whether the pad token is spelled as its id's token, so that padding leaves the
    // token strings to the reader.
    bool pads_as_spelled(const Padding& padding) const;

    TokenizerConfig config_;
    AddedTokenMatcher raw_added_;         // tokens with normalized: false, searched in the raw text
    AddedTokenMatcher normalized_added_;  // tokens with normalized: true, searched after the normaliser
    std::vector<std::pair<int32_t, const AddedToken*>> added_by_id_;  // sorted by id
    std::unordered_map<std::string, int32_t> added_ids_;               // the first of each content
    std::unordered_set<std::string> special_contents_;                 // what skip_special_tokens leaves out
    bool spell_tokens_ = false;  // every Encoding carries its token strings: the post-processor needs them
    // The normaliser's one step when it is a .model file's and nothing else runs before
    // the model (no pre-tokeniser, no added tokens); null otherwise.
    const SentencePieceStep* sentencepiece_ = nullptr;
};

}  // namespace vellum
