#pragma once
// PostProcessor: what puts the special tokens of a model around its sequences and joins
// a pair into one Encoding, as HuggingFace tokenizers' post-processors do (the seam:
// post_processor_seam.h), one alternative per kind; a Sequence runs its processors in
// turn over the sequences before they are joined.
//
// process() marks the first sequence's tokens as sequence 0 with type id 0 and the
// second's as 1 and 1, runs the processor, then joins the sequences, and each `overflowing`
// window is joined as the peer joins them: every window of the first with the second
// and each of its windows, then the first with each window of the second.
//
//   TemplateProcessing  the single or pair template: each $A/$B piece is that sequence
//                       with the piece's type id, each special piece the ids and tokens
//                       of that entry of special_tokens (several ids allowed), added only
//                       with add_special_tokens; the template's own windows are joined
//                       as above, so each window gets the template's special tokens.
//   BertProcessing      [CLS] A [SEP] and B [SEP] (type id 1), each window too; the
//                       sequences' own tokens get special-token mask 0.
//   RobertaProcessing   <s> A </s> and </s> B </s>, every type id 0; with trim_offsets the
//                       offsets first lose the tokens' leading and trailing spaces, as
//                       ByteLevel's do.
//   ByteLevel           with trim_offsets, each token's offsets lose its leading and
//                       trailing spaces (the byte-level Ġ or White_Space characters), all
//                       but one leading space of a first token when add_prefix_space.
//
// Added special tokens have offsets (0, 0), word -1, sequence -1 and special-token mask
// 1. Trimming reads the token strings: an Encoding without them keeps its offsets.
//
// Built once from the reader's values (loaders/tokenizer_json_post_process.h); only read
// after.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tokenizer/pipeline/encoding.h"

namespace vellum {

// What every alternative's process() does: the sequences marked, p.process_encodings over
// them, and joined.
template <class Processor>
Encoding run_post_processor(const Processor& processor, Encoding first, std::optional<Encoding> second,
                            bool add_special_tokens);

#define VELLUM_POST_PROCESS_CALL                                                                  \
    Encoding process(Encoding first, std::optional<Encoding> second, bool add_special_tokens) const { \
        return run_post_processor(*this, std::move(first), std::move(second), add_special_tokens);  \
    }

// The special tokens a template piece names: an id (the key of special_tokens) and what
// it puts in, ids and token strings of equal length.
struct TemplateSpecialToken {
    std::vector<int32_t> ids;
    std::vector<std::string> tokens;
};

struct TemplatePiece {
    enum class Kind { sequence_a, sequence_b, special } kind = Kind::sequence_a;
    std::string special;  // the special_tokens key, for Kind::special
    uint32_t type_id = 0;
};

class TemplateProcessing {
public:
    // Throws std::invalid_argument for a special piece that special_tokens lacks.
    TemplateProcessing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                       std::map<std::string, TemplateSpecialToken> special_tokens);
    std::size_t added_tokens(bool is_pair) const noexcept { return is_pair ? added_pair_ : added_single_; }
    // Whether the template holds each of its sequences exactly once, so that its length is
    // theirs plus added_tokens(); a template may leave one out or repeat it.
    bool keeps_sequences_once(bool is_pair) const noexcept { return is_pair ? pair_keeps_once_ : single_keeps_once_; }
    void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const;
    VELLUM_POST_PROCESS_CALL

private:
    std::vector<TemplatePiece> single_;
    std::vector<TemplatePiece> pair_;
    std::map<std::string, TemplateSpecialToken> special_tokens_;
    std::size_t added_single_ = 0;
    std::size_t added_pair_ = 0;
    bool single_keeps_once_ = true;
    bool pair_keeps_once_ = true;
};

struct SpecialTokenId {
    std::string token;
    int32_t id = 0;
};

struct BertProcessing {
    SpecialTokenId sep{"[SEP]", 102};
    SpecialTokenId cls{"[CLS]", 101};
    std::size_t added_tokens(bool is_pair) const noexcept { return is_pair ? 3 : 2; }
    bool keeps_sequences_once(bool) const noexcept { return true; }
    void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const;
    VELLUM_POST_PROCESS_CALL
};

struct RobertaProcessing {
    SpecialTokenId sep{"</s>", 2};
    SpecialTokenId cls{"<s>", 0};
    bool trim_offsets = true;
    bool add_prefix_space = true;
    std::size_t added_tokens(bool is_pair) const noexcept { return is_pair ? 4 : 2; }
    bool keeps_sequences_once(bool) const noexcept { return true; }
    void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const;
    VELLUM_POST_PROCESS_CALL
};

struct ByteLevelProcessing {
    bool trim_offsets = true;
    bool add_prefix_space = true;
    std::size_t added_tokens(bool) const noexcept { return 0; }
    bool keeps_sequences_once(bool) const noexcept { return true; }
    void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const;
    VELLUM_POST_PROCESS_CALL
};

struct SequenceProcessing;

using PostProcessor =
    std::variant<TemplateProcessing, BertProcessing, RobertaProcessing, ByteLevelProcessing, SequenceProcessing>;

struct SequenceProcessing {
    std::vector<PostProcessor> processors;
    std::size_t added_tokens(bool is_pair) const noexcept;
    bool keeps_sequences_once(bool is_pair) const noexcept;
    void process_encodings(std::vector<Encoding>& encodings, bool add_special_tokens) const;
    VELLUM_POST_PROCESS_CALL
};

#undef VELLUM_POST_PROCESS_CALL

// Joins `more` onto `into` as the peer's Encoding::merge_with does (overflowing windows
// included); offsets stay those of each token's own sequence.
void merge_encodings(Encoding& into, Encoding more);

// The sequences joined in order, as the peer's Encoding::merge.
Encoding merge_all(std::vector<Encoding> encodings);

// The first (and second) sequence, as sequence 0 (and 1) with type ids 0 (and 1).
std::vector<Encoding> mark_sequences(Encoding first, std::optional<Encoding> second);

template <class Processor>
Encoding run_post_processor(const Processor& processor, Encoding first, std::optional<Encoding> second,
                            bool add_special_tokens) {
    std::vector<Encoding> encodings = mark_sequences(std::move(first), std::move(second));
    processor.process_encodings(encodings, add_special_tokens);
    return merge_all(std::move(encodings));
}

// The offsets of every token (and window) trimmed of the token's leading and trailing
// spaces, as ByteLevel's and RobertaProcessing's trim_offsets do.
void trim_offsets(Encoding& encoding, bool add_prefix_space);

}  // namespace vellum
