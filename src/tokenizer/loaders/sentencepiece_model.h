#pragma once
// The SentencePiece model file (a serialised ModelProto, protobuf 2) read into plain
// values: its pieces, the trainer options that change how text is encoded, and the
// normaliser and denormaliser options.
//
// The reader walks the protobuf wire format itself and keeps only the fields below;
// every other field is skipped by its wire type. Every length is checked against the
// bytes left, so any input ends in a value or a std::invalid_argument that says what
// is wrong and where, never in a read past the end. Rules beyond the wire format, as
// SentencePiece applies them when it loads a model: a model type other than Unigram
// or BPE, a piece type outside the six known ones, an empty or repeated piece, no
// unknown piece or more than one, a byte piece without byte_fallback, and byte_fallback
// without all 256 byte pieces are refused too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {

// A normaliser's options, as the file's normalizer and denormalizer options hold them.
struct SentencePieceNormalizerConfig {
    std::string name;
    std::string precompiled_charsmap;
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    bool escape_whitespaces = true;
};

struct SentencePieceModel {
    enum class ModelType : int32_t { unigram = 1, bpe = 2, word = 3, character = 4 };
    enum class PieceType : int32_t { normal = 1, unknown = 2, control = 3, user_defined = 4, unused = 5, byte = 6 };

    struct Piece {
        std::string piece;
        float score = 0.0f;
        PieceType type = PieceType::normal;
    };

    struct Trainer {
        ModelType model_type = ModelType::unigram;
        bool byte_fallback = false;
        bool split_digits = false;
        bool treat_whitespace_as_suffix = false;
        bool allow_whitespace_only_pieces = false;
        bool split_by_unicode_script = true;
        bool split_by_number = true;
        bool split_by_whitespace = true;
        int32_t max_sentencepiece_length = 16;
        int32_t unk_id = 0;
        int32_t bos_id = 1;
        int32_t eos_id = 2;
        int32_t pad_id = -1;
        std::string unk_surface = " \xE2\x81\x87 ";
    };

    using Normalizer = SentencePieceNormalizerConfig;

    std::vector<Piece> pieces;
    Trainer trainer;
    Normalizer normalizer;
    std::optional<Normalizer> denormalizer;
    int32_t unknown_piece = -1;  // the index of the one piece of type unknown
};

// Reads a whole .model file's bytes; throws std::invalid_argument as described above.
SentencePieceModel read_sentencepiece_model(std::string_view bytes);

// Whether `bytes` look like a serialised ModelProto rather than a JSON document: the
// first field is the first piece (field 1, length-delimited).
bool looks_like_sentencepiece_model(std::string_view bytes) noexcept;

}  // namespace vellum
