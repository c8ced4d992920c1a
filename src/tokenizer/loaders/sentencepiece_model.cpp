#include "tokenizer/loaders/sentencepiece_model.h"

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace vellum {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

[[noreturn]] void corrupt(const std::string& what) {
    throw std::invalid_argument("SentencePiece model file is corrupt: " + what);
}

// A bounds-checked reader of one protobuf message.
class WireReader {
public:
    WireReader(std::string_view data, const char* message, std::size_t base)
        : data_(data), message_(message), base_(base) {}

    bool done() const noexcept { return pos_ >= data_.size(); }

    struct Tag {
        uint64_t field;
        uint32_t wire;
    };

    Tag tag() {
        const std::size_t at = pos_;
        const uint64_t value = varint();
        const uint64_t field = value >> 3;
        const auto wire = static_cast<uint32_t>(value & 7);
        if (field == 0 || field > (uint64_t{1} << 29) - 1) fail_at(at, "invalid field number " + std::to_string(field));
        if (wire != kVarint && wire != kFixed64 && wire != kLength && wire != kFixed32) {
            fail_at(at, "field " + std::to_string(field) + " has the unsupported wire type " + std::to_string(wire));
        }
        return {field, wire};
    }

    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (pos_ >= data_.size()) fail_at(pos_, "truncated number");
            const auto byte = static_cast<unsigned char>(data_[pos_++]);
            if (shift == 63 && byte > 1) fail_at(pos_ - 1, "number too long");
            value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        fail_at(pos_, "number too long");
    }

    std::string_view length_delimited(std::size_t& offset) {
        const std::size_t at = pos_;
        const uint64_t length = varint();
        if (length > data_.size() - pos_) {
            fail_at(at, "a field of " + std::to_string(length) + " bytes runs past the end (" +
                            std::to_string(data_.size() - pos_) + " left)");
        }
        offset = base_ + pos_;
        const std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return bytes;
    }

    uint32_t fixed32() {
        if (data_.size() - pos_ < 4) fail_at(pos_, "truncated 32-bit field");
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data_[pos_ + i]);
        pos_ += 4;
        return value;
    }

    void skip(uint32_t wire) {
        std::size_t offset = 0;
        switch (wire) {
            case kVarint: varint(); break;
            case kFixed64:
                if (data_.size() - pos_ < 8) fail_at(pos_, "truncated 64-bit field");
                pos_ += 8;
                break;
            case kLength: length_delimited(offset); break;
            default: fixed32(); break;
        }
    }

    void expect(const Tag& tag, uint32_t wire, const char* name) const {
        if (tag.wire != wire) {
            fail_at(pos_, std::string(name) + " has wire type " + std::to_string(tag.wire) + ", expected " +
                              std::to_string(wire));
        }
    }

    // Fields of the types these messages use, each checked for its wire type.
    void read(const Tag& tag, bool& field, const char* name) {
        expect(tag, kVarint, name);
        field = varint() != 0;
    }
    void read(const Tag& tag, int32_t& field, const char* name) {
        expect(tag, kVarint, name);
        field = static_cast<int32_t>(static_cast<uint32_t>(varint()));
    }
    void read(const Tag& tag, std::string& field, const char* name) {
        expect(tag, kLength, name);
        std::size_t offset = 0;
        field = std::string(length_delimited(offset));
    }

    [[noreturn]] void fail_at(std::size_t at, const std::string& what) const {
        corrupt(what + " in " + message_ + " at byte " + std::to_string(base_ + at));
    }

private:
    std::string_view data_;
    const char* message_;
    std::size_t base_;  // where data_ starts in the file, for messages
    std::size_t pos_ = 0;
};

const char* type_name(SentencePieceModel::ModelType type) {
    switch (type) {
        case SentencePieceModel::ModelType::unigram: return "UNIGRAM";
        case SentencePieceModel::ModelType::bpe: return "BPE";
        case SentencePieceModel::ModelType::word: return "WORD";
        case SentencePieceModel::ModelType::character: return "CHAR";
    }
    return "?";
}

SentencePieceModel::Piece read_piece(std::string_view data, std::size_t base, std::size_t index) {
    SentencePieceModel::Piece piece;
    const std::string name = "piece " + std::to_string(index);
    WireReader in(data, name.c_str(), base);
    while (!in.done()) {
        const WireReader::Tag tag = in.tag();
        switch (tag.field) {
            case 1: in.read(tag, piece.piece, "the piece"); break;
            case 2: {
                in.expect(tag, kFixed32, "the score");
                const uint32_t bits = in.fixed32();
                std::memcpy(&piece.score, &bits, sizeof bits);
                break;
            }
            case 3: {
                in.expect(tag, kVarint, "the type");
                const uint64_t type = in.varint();
                if (type < 1 || type > 6) {
                    throw std::invalid_argument("SentencePiece model file: " + name + " has the unknown type " +
                                                std::to_string(type));
                }
                piece.type = static_cast<SentencePieceModel::PieceType>(type);
                break;
            }
            default: in.skip(tag.wire);
        }
    }
    return piece;
}

void read_trainer(std::string_view data, std::size_t base, SentencePieceModel::Trainer& trainer) {
    WireReader in(data, "trainer options", base);
    while (!in.done()) {
        const WireReader::Tag tag = in.tag();
        switch (tag.field) {
            case 3: {
                in.expect(tag, kVarint, "model_type");
                const uint64_t type = in.varint();
                if (type < 1 || type > 4) {
                    throw std::invalid_argument("SentencePiece model file has the unknown model type " +
                                                std::to_string(type));
                }
                trainer.model_type = static_cast<SentencePieceModel::ModelType>(type);
                break;
            }
            case 20: in.read(tag, trainer.max_sentencepiece_length, "max_sentencepiece_length"); break;
            case 21: in.read(tag, trainer.split_by_unicode_script, "split_by_unicode_script"); break;
            case 22: in.read(tag, trainer.split_by_whitespace, "split_by_whitespace"); break;
            case 23: in.read(tag, trainer.split_by_number, "split_by_number"); break;
            case 24: in.read(tag, trainer.treat_whitespace_as_suffix, "treat_whitespace_as_suffix"); break;
            case 25: in.read(tag, trainer.split_digits, "split_digits"); break;
            case 26: in.read(tag, trainer.allow_whitespace_only_pieces, "allow_whitespace_only_pieces"); break;
            case 35: in.read(tag, trainer.byte_fallback, "byte_fallback"); break;
            case 40: in.read(tag, trainer.unk_id, "unk_id"); break;
            case 41: in.read(tag, trainer.bos_id, "bos_id"); break;
            case 42: in.read(tag, trainer.eos_id, "eos_id"); break;
            case 43: in.read(tag, trainer.pad_id, "pad_id"); break;
            case 44: in.read(tag, trainer.unk_surface, "unk_surface"); break;
            default: in.skip(tag.wire);
        }
    }
}

void read_normalizer(std::string_view data, std::size_t base, const char* message,
                     SentencePieceModel::Normalizer& normalizer) {
    WireReader in(data, message, base);
    while (!in.done()) {
        const WireReader::Tag tag = in.tag();
        switch (tag.field) {
            case 1: in.read(tag, normalizer.name, "name"); break;
            case 2: in.read(tag, normalizer.precompiled_charsmap, "precompiled_charsmap"); break;
            case 3: in.read(tag, normalizer.add_dummy_prefix, "add_dummy_prefix"); break;
            case 4: in.read(tag, normalizer.remove_extra_whitespaces, "remove_extra_whitespaces"); break;
            case 5: in.read(tag, normalizer.escape_whitespaces, "escape_whitespaces"); break;
            default: in.skip(tag.wire);
        }
    }
}

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("SentencePiece model file: " + what);
}

// The rules SentencePiece applies to the pieces when it loads a model.
void check_pieces(SentencePieceModel& model) {
    using Type = SentencePieceModel::PieceType;
    if (model.trainer.model_type != SentencePieceModel::ModelType::unigram &&
        model.trainer.model_type != SentencePieceModel::ModelType::bpe) {
        refuse(std::string("the model type ") + type_name(model.trainer.model_type) +
               " is not supported (only UNIGRAM and BPE are)");
    }
    std::set<std::string_view> normal;
    std::set<std::string_view> reserved;
    bool bytes[256] = {};
    bool searchable = false;
    for (std::size_t i = 0; i < model.pieces.size(); ++i) {
        const SentencePieceModel::Piece& piece = model.pieces[i];
        if (piece.piece.empty()) refuse("piece " + std::to_string(i) + " is empty");
        const bool is_normal = piece.type == Type::normal || piece.type == Type::user_defined || piece.type == Type::unused;
        if (!(is_normal ? normal : reserved).insert(piece.piece).second) {
            refuse("piece " + std::to_string(i) + " (\"" + piece.piece + "\") is defined twice");
        }
        searchable = searchable || piece.type == Type::normal || piece.type == Type::user_defined;
        if (piece.type == Type::unknown) {
            if (model.unknown_piece >= 0) refuse("more than one piece has the type UNKNOWN");
            model.unknown_piece = static_cast<int32_t>(i);
        }
        if (piece.type == Type::byte) {
            if (!model.trainer.byte_fallback) refuse("byte piece " + piece.piece + " is found although byte_fallback is false");
            static const char digits[] = "0123456789ABCDEF";
            const std::string& p = piece.piece;
            const auto hex = [&](char c) { return static_cast<int>(std::strchr(digits, c) - digits); };
            if (p.size() != 6 || p.compare(0, 3, "<0x") != 0 || p[5] != '>' || p[3] == '\0' || p[4] == '\0' ||
                std::strchr(digits, p[3]) == nullptr || std::strchr(digits, p[4]) == nullptr) {
                refuse("byte piece " + p + " is invalid");
            }
            bytes[hex(p[3]) * 16 + hex(p[4])] = true;
        }
    }
    if (model.unknown_piece < 0) refuse("no piece has the type UNKNOWN");
    if (model.trainer.byte_fallback) {
        for (const bool found : bytes) {
            if (!found) refuse("byte_fallback is true but the 256 byte pieces are not all there");
        }
    }
    if (!searchable) refuse("no piece is of type NORMAL or USER_DEFINED");
}

}  // namespace

SentencePieceModel read_sentencepiece_model(std::string_view bytes) {
    SentencePieceModel model;
    WireReader in(bytes, "the model", 0);
    while (!in.done()) {
        const WireReader::Tag tag = in.tag();
        std::size_t offset = 0;
        switch (tag.field) {
            case 1: {
                in.expect(tag, kLength, "a piece");
                const std::string_view data = in.length_delimited(offset);
                model.pieces.push_back(read_piece(data, offset, model.pieces.size()));
                break;
            }
            case 2: {
                in.expect(tag, kLength, "trainer options");
                const std::string_view data = in.length_delimited(offset);
                read_trainer(data, offset, model.trainer);
                break;
            }
            case 3: {
                in.expect(tag, kLength, "normalizer options");
                const std::string_view data = in.length_delimited(offset);
                read_normalizer(data, offset, "normalizer options", model.normalizer);
                break;
            }
            case 5: {
                in.expect(tag, kLength, "denormalizer options");
                const std::string_view data = in.length_delimited(offset);
                if (!model.denormalizer) model.denormalizer.emplace();
                read_normalizer(data, offset, "denormalizer options", *model.denormalizer);
                break;
            }
            default: in.skip(tag.wire);
        }
    }
    check_pieces(model);
    return model;
}

bool looks_like_sentencepiece_model(std::string_view bytes) noexcept {
    if (bytes.empty()) return false;
    // A JSON document starts with "{" after any white space; a ModelProto starts with
    // one of its own fields 1-5, all length-delimited.
    for (const char c : bytes) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '{') return false;
        break;
    }
    const auto first = static_cast<unsigned char>(bytes[0]);
    return first == 0x0A || first == 0x12 || first == 0x1A || first == 0x22 || first == 0x2A;
}

}  // namespace vellum
