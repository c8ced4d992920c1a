#pragma once
// PreTokenizedString: the normalised text of one input cut into pieces, as
// HuggingFace tokenizers' PreTokenizedString holds its splits. The added-token split
// makes the first cut (an added token found in the text is a piece that already has its
// id); each pre-tokeniser then cuts or rewrites the pieces that have none; the model
// turns each remaining piece into tokens.
//
// Invariants:
//   - pieces are byte ranges of text(), in order, never overlapping, never empty; bytes
//     between pieces are bytes a step removed (a Split with "removed", whitespace);
//   - a piece with `added_id` >= 0 is final: no pre-tokeniser and no model touches it;
//   - a rewrite of text() (Metaspace's replacement, a prefix space) goes through
//     rewrite(), which maps the pieces onto the new text.
//
// Pre-tokenisers see pieces through split() (or split_bytes()) and rewrite_pieces(); a piece's index is
// its word index in the Encoding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/bpe/byte_level.h"
#include "tokenizer/pipeline/normalized_string.h"

namespace vellum {

struct Piece {
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t added_id = -1;  // the added token's id, or -1 for text the model tokenizes
    bool added_special = false;
};

// A sub-range of a piece that a pre-tokeniser keeps, relative to the piece's start.
struct SubPiece {
    uint32_t start = 0;
    uint32_t end = 0;
};

// Bytes of the longest of `pieces` without an id: the most the model is given at once.
inline std::size_t largest_model_piece(std::span<const Piece> pieces) noexcept {
    std::size_t largest = 0;
    for (const Piece& piece : pieces) {
        if (piece.added_id < 0) largest = std::max<std::size_t>(largest, piece.end - piece.start);
    }
    return largest;
}

class PreTokenizedString {
public:
    PreTokenizedString() = default;
    PreTokenizedString(NormalizedString text, std::vector<Piece> pieces)
        : text_(std::move(text)), pieces_(std::move(pieces)) {}

    const NormalizedString& normalized() const noexcept { return text_; }
    std::string_view text() const noexcept { return text_.text(); }
    const std::vector<Piece>& pieces() const noexcept { return pieces_; }
    std::string_view piece_text(const Piece& piece) const noexcept {
        return text().substr(piece.start, piece.end - piece.start);
    }

    // Replaces every piece without an id by the pieces that cut(piece_text, index, emit)
    // emits: emit(SubPiece) with ranges relative to the piece, in order, inside it.
    // `index` counts the pieces without an id seen so far (0 for the first).
    template <class Cut>
    void split(Cut&& cut) {
        split_pieces<true>(cut);
    }

    // split(), with `cut` given each piece's own bytes even after ByteLevel: for a step
    // that tells the byte-level characters apart by their bytes alone (one byte, one
    // character), so that nothing is spelled.
    template <class Cut>
    void split_bytes(Cut&& cut) {
        split_pieces<false>(cut);
    }

    // Bytes of the longest piece without an id.
    std::size_t largest_piece() const noexcept { return largest_model_piece(pieces_); }

    // Whether split() shows the pieces in the byte-level alphabet (ByteLevel ran).
    bool byte_alphabet() const noexcept { return byte_alphabet_; }

private:
    template <bool Spelled, class Cut>
    void split_pieces(Cut& cut) {
        std::vector<Piece> next;
        next.reserve(pieces_.size() + 8);
        std::size_t index = 0;
        std::string spelled;
        std::vector<uint32_t> byte_at;  // spelled offset -> byte of the piece
        for (const Piece& piece : pieces_) {
            if (piece.added_id >= 0) {
                next.push_back(piece);
                continue;
            }
            const uint32_t base = piece.start;
            if (!Spelled || !byte_alphabet_) {
                cut(piece_text(piece), index++, [&](SubPiece sub) {
                    if (sub.end > sub.start) next.push_back(Piece{base + sub.start, base + sub.end, -1, false});
                });
                continue;
            }
            // After ByteLevel the peer's later steps see each byte as its printable
            // character: they cut that spelling, and the cuts map back to the bytes.
            const std::string_view bytes = piece_text(piece);
            // Each byte is spelled with one or two bytes.
            spelled.resize(2 * bytes.size());
            byte_at.resize(2 * bytes.size() + 1);
            std::size_t length = 0;
            for (std::size_t b = 0; b < bytes.size(); ++b) {
                const std::string_view c = byte_level_char(static_cast<unsigned char>(bytes[b]));
                for (const char unit : c) {
                    spelled[length] = unit;
                    byte_at[length++] = static_cast<uint32_t>(b);
                }
            }
            spelled.resize(length);
            byte_at[length] = static_cast<uint32_t>(bytes.size());
            cut(std::string_view(spelled), index++, [&](SubPiece sub) {
                const uint32_t start = byte_at[sub.start];
                const uint32_t end = byte_at[sub.end];
                if (end > start) next.push_back(Piece{base + start, base + end, -1, false});
            });
        }
        pieces_ = std::move(next);
    }

public:
    // From now on split() shows pieces in the byte-level alphabet (ByteLevel ran).
    void use_byte_alphabet() noexcept { byte_alphabet_ = true; }


    // Rewrites the text of every piece without an id: edit(piece_text, index, rewrite,
    // piece_start) calls rewrite.keep/replace/insert over the piece's bytes (positions in
    // text(), as NormalizedString::Rewrite takes them) to cover it exactly; pieces and
    // the bytes between them keep their place.
    template <class Edit>
    void rewrite_pieces(Edit&& edit) {
        NormalizedString::Rewrite rewrite(text_);
        std::vector<Piece> next;
        next.reserve(pieces_.size());
        std::size_t done = 0;
        std::size_t index = 0;
        for (const Piece& piece : pieces_) {
            rewrite.keep(done, piece.start);
            const std::size_t before = rewrite.size();
            if (piece.added_id >= 0) {
                rewrite.keep(piece.start, piece.end);
            } else {
                edit(piece_text(piece), index++, rewrite, static_cast<std::size_t>(piece.start));
            }
            const std::size_t after = rewrite.size();
            next.push_back(Piece{static_cast<uint32_t>(before), static_cast<uint32_t>(after), piece.added_id,
                                 piece.added_special});
            done = piece.end;
        }
        rewrite.keep(done, text_.size());
        rewrite.commit();
        pieces_.clear();
        for (const Piece& piece : next) {
            if (piece.end > piece.start) pieces_.push_back(piece);
        }
    }

private:
    NormalizedString text_;
    std::vector<Piece> pieces_;
    bool byte_alphabet_ = false;
};

}  // namespace vellum
