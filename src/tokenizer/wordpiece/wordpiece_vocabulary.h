#pragma once
// What a vocab.txt holds, as the loader reads it (loaders/loaders.h) and a
// WordPieceTokenizer is built from it: line i is the token with id i.

#include <cstddef>

#include "tokenizer/flat_map.h"

namespace vellum {

struct WordPieceVocabulary {
    ByteStringMap vocab;       // token -> id; of a repeated token, the last line
    IdToBytesMap id_to_token;  // id -> token
};

}  // namespace vellum
