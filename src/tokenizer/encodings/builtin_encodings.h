#pragma once
// The encodings built into the module, under the names tiktoken 0.14 registers: gpt2,
// r50k_base, p50k_base, p50k_edit, cl100k_base, o200k_base and o200k_harmony. Each is a
// vocabulary of builtin_vocab.bin (linked in; nothing is read from disk), the preset
// split rules of its name (split/patterns.h) and tiktoken's special tokens
// (special/preset_tokens.h). p50k_edit and o200k_harmony reuse the vocabularies of
// p50k_base and o200k_base with other special tokens.
//
// A built tokenizer carries the encoding's name and is marked as built from it
// (BPETokenizer::is_builtin_encoding), so that the name alone rebuilds it.

#include <span>
#include <string_view>

#include "tokenizer/bpe/bpe_tokenizer.h"

namespace vellum {

// The names, in tiktoken's order of registration.
std::span<const std::string_view> builtin_encoding_names();

// Throws std::invalid_argument "Unknown encoding <name>. ..." listing the names.
BPETokenizer builtin_encoding(std::string_view name);

}  // namespace vellum
