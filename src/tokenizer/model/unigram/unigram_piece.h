#pragma once
// A piece of a SentencePiece-style vocabulary, as the loaders read it and both the
// Unigram and the SentencePiece BPE model keep it.

#include <cstdint>
#include <string>

namespace vellum {

enum class UnigramPieceKind : uint8_t { normal, unknown, control, user_defined, unused, byte };

struct UnigramPiece {
    std::string piece;
    double score = 0.0;
    UnigramPieceKind kind = UnigramPieceKind::normal;
};

}  // namespace vellum
