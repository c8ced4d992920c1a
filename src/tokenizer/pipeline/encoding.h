#pragma once
// Encoding: what one pass of the pipeline (pipeline/tokenizer.h) gives for one input or
// one pair of inputs, as HuggingFace tokenizers' Encoding has it. All vectors but
// `overflowing` have one entry per token, in order.
//
// Offsets are byte ranges into the original text of the token's own sequence (the first
// or the second of a pair), before any normalisation; the bindings turn them into
// character offsets for a str. A token that the post-processor adds (a [CLS], a BOS) has
// the range (0, 0), sequence -1 and word -1.
//
// `tokens` is either one string per token or empty: empty means every token is spelled
// as the tokenizer's id_to_token spells its id, which the pipeline leaves to whoever
// reads it (building a string per token costs more than the rest of a token's fields).
//
// A plain value: built once per call, then read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellum {

// 32-bit, as the alignment is (normalized_string.h): a text of 4 GiB or more is refused.
struct TokenOffsets {
    uint32_t start = 0;
    uint32_t end = 0;
    friend bool operator==(const TokenOffsets&, const TokenOffsets&) = default;
};

struct Encoding {
    std::vector<int32_t> ids;
    std::vector<std::string> tokens;          // the token's string as the vocabulary spells it, or empty (above)
    std::vector<TokenOffsets> offsets;        // bytes of the original text, as above
    std::vector<uint32_t> type_ids;
    std::vector<uint8_t> special_tokens_mask;  // 1 for a token the post-processor or padding added (HF leaves 0 for added tokens found in the text)
    std::vector<uint8_t> attention_mask;       // 0 for padding
    std::vector<int32_t> word_ids;             // index of the pre-token (word) it came from, -1 for none
    std::vector<int32_t> sequence_ids;         // 0 or 1, -1 for an added or padding token
    std::vector<Encoding> overflowing;         // what truncation cut off, in windows of the same length

    std::size_t size() const noexcept { return ids.size(); }
};

}  // namespace vellum
