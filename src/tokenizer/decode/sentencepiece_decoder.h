#pragma once
// SentencePieceDecoder: decoding as SentencePiece decodes the pieces of a .model file
// (an alternative of the decoder family, decode/decoder.h; the seam: decoder_seam.h).
//
// Each token string is looked up as SentencePiece looks it up (control, unknown and
// byte pieces before the others). A control piece gives nothing; the unknown piece
// gives unk_surface (" ⁇ " unless the file says otherwise) and any other unknown string
// itself; runs of byte pieces become their bytes, a byte that starts no valid UTF-8
// character becoming U+FFFD; every other piece has "▁" written as a space, and the
// first piece that gives text loses one leading "▁" when the model adds a dummy prefix
// or removes extra white space (every leading one, while nothing else has been
// written, with remove_extra_whitespaces). A denormaliser, when the file has one, runs
// over the whole text last. decode_chain leaves one string: the text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tokenizer/normalize/sentencepiece_normalizers.h"

namespace vellum {

struct SentencePieceDecoder {
    enum class Kind : uint8_t { normal, unknown, control, byte };
    struct Entry {
        Kind kind = Kind::normal;
        unsigned char byte = 0;
    };

    std::shared_ptr<const std::unordered_map<std::string, Entry>> pieces;
    std::string unk_piece;
    std::string unk_surface;
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    std::shared_ptr<const SentencePieceStep> denormalizer;  // null when the file has none

    void decode_chain(std::vector<std::string>& tokens) const;
};

}  // namespace vellum
