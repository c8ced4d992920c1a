#pragma once
// Truncation and padding, as HuggingFace tokenizers applies them to an Encoding.
//
// Truncation cuts each sequence of an input to fit `max_length` tokens together with
// what the post-processor adds; what is cut off goes, in windows of the same length
// that overlap by `stride` tokens, into `overflowing`. Padding appends (or prepends)
// pad tokens up to a fixed length or the longest encoding of a batch, rounded up to a
// multiple where asked; padding tokens have attention 0, special mask 1, word -1 and
// the range (0, 0).
//
// Failures: a stride that is not below the length left for a sequence, and only_first
// or only_second where that sequence is too short to lose enough (or is absent), throw
// std::invalid_argument with HF's reading of the case.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer/pipeline/encoding.h"

namespace vellum {

enum class Direction { right, left };

struct Truncation {
    enum class Strategy { longest_first, only_first, only_second };
    std::size_t max_length = 512;
    std::size_t stride = 0;
    Strategy strategy = Strategy::longest_first;
    Direction direction = Direction::right;
    friend bool operator==(const Truncation&, const Truncation&) = default;
};

struct Padding {
    std::optional<std::size_t> length;  // a fixed length; none pads to the batch's longest
    std::optional<std::size_t> pad_to_multiple_of;
    Direction direction = Direction::right;
    int32_t pad_id = 0;
    uint32_t pad_type_id = 0;
    std::string pad_token = "[PAD]";
    friend bool operator==(const Padding&, const Padding&) = default;
};

// Cuts `encoding` to `max_length` tokens as Encoding::truncate does in HF.
void truncate_encoding(Encoding& encoding, std::size_t max_length, std::size_t stride, Direction direction);

// Truncates one input (second null) or a pair to `max_length` tokens in all, with the
// strategy's split between the two.
void truncate_pair(Encoding& first, Encoding* second, const Truncation& truncation, std::size_t max_length);

// The length `padding` pads to when the longest encoding has `longest` tokens: its
// fixed length or `longest`, rounded up to pad_to_multiple_of.
std::size_t padded_length(const Padding& padding, std::size_t longest);

// Pads one encoding (and its overflowing windows) to `length` tokens. Token strings left
// to the reader (encoding.h) stay so: the caller spells them first when the pad token is
// not its id's token.
void pad_encoding(Encoding& encoding, std::size_t length, const Padding& padding);

// Pads every encoding of a batch as `padding` says.
void pad_batch(std::vector<Encoding>& encodings, const Padding& padding);

}  // namespace vellum
