#pragma once
// The special_tokens property of BPETokenizer and WordPieceTokenizer: name -> id, from
// the tokenizer's own list of them.

#include <cstdint>
#include <map>
#include <string>

#include "tokenizer/tokenizer.h"

namespace vellum::python {

template <class Tokenizer>
std::map<std::string, int32_t> special_tokens_of(const Tokenizer& tokenizer) {
    std::map<std::string, int32_t> tokens;
    for (const vellum::AddedToken& token : tokenizer.special_tokens()) tokens.emplace(token.content, token.id);
    return tokens;
}

}  // namespace vellum::python
