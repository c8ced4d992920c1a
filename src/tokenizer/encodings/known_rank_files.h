#pragma once
// Rank files that from_tiktoken_file(pattern="auto") recognises by their content, not
// their name: tiktoken's r50k_base (which is also Whisper's gpt2.tiktoken), p50k_base,
// cl100k_base and o200k_base, Llama 3 and Llama 4 (llama-models), Qwen (Qwen, Qwen1.5 and
// Qwen2 share one file), Whisper's multilingual file, and Mistral's Tekken vocabulary
// exported as a rank file (every entry, or the ones its tokenizer uses). Each comes with
// its own project's split rules and special tokens.
//
// A file is known by its fingerprint (rank_file_fingerprints.h, generated): the number of
// its used lines and a 64-bit hash of every decoded line, rank and bytes, in file order.
// The hash reads each token's bytes a word at a time, so it costs a small part of the
// load; only a file whose line count matches a known one is hashed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer/loaders/loaders.h"
#include "tokenizer/special/added_tokens.h"
#include "tokenizer/split/splitter.h"

namespace vellum {

struct KnownRankFile {
    std::string name;  // as BPETokenizer::name gives it
    Splitter splitter;
    std::vector<AddedToken> special_tokens;
    // Tekken numbers its special tokens first: a line's id is its rank plus `id_offset`,
    // and only the first `used` lines are tokens.
    int32_t id_offset = 0;
    std::size_t used = 0;
};

uint64_t rank_file_fingerprint(const RankFileTokens& file) noexcept;

std::optional<KnownRankFile> recognise_rank_file(const RankFileTokens& file);

}  // namespace vellum
