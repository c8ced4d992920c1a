#include "tokenizer/model/sentencepiece_bpe/sentencepiece_bpe_model.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

#include "tokenizer/huge_pages.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

// A symbol's value in the merge state: a piece id, or one of these flags.
constexpr uint32_t kUnknownFlag = 1U << 31;  // | the character's byte length
constexpr uint32_t kFrozenFlag = 1U << 30;   // | the user-defined piece's id
// From this many characters on, the pieces are counted before they are written out.
constexpr std::size_t kCountedPieces = 4096;

}  // namespace

SentencePieceBpeModel::SentencePieceBpeModel(SentencePieceBpeConfig config)
    : PieceVocabulary(std::move(config.pieces)), unk_id_(config.unk_id), byte_fallback_(config.byte_fallback) {
    if (pieces_.size() >= kFrozenFlag) throw std::invalid_argument("SentencePiece BPE vocabulary too large");
    if (config.unk_id < 0 || static_cast<std::size_t>(config.unk_id) >= pieces_.size()) {
        throw std::invalid_argument("SentencePiece BPE unk_id is outside the vocabulary");
    }
    const auto mergeable = [](UnigramPieceKind kind) {
        return kind == UnigramPieceKind::normal || kind == UnigramPieceKind::user_defined || kind == UnigramPieceKind::unused;
    };
    std::vector<std::pair<std::string_view, int32_t>> user_defined;
    std::vector<float> scores;
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const UnigramPiece& piece = pieces_[id];
        const auto i = static_cast<int32_t>(id);
        // SentencePiece looks up control, unknown and byte pieces first.
        if (mergeable(piece.kind)) {
            normal_.emplace(piece.piece, i);
            ids_.emplace(piece.piece, i);
            scores.push_back(static_cast<float>(piece.score));
            if (piece.kind == UnigramPieceKind::user_defined) {
                user_defined.emplace_back(piece.piece, i);
                has_user_defined_ = true;
            }
        }
    }
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        if (!mergeable(pieces_[id].kind)) ids_[pieces_[id].piece] = static_cast<int32_t>(id);
    }
    if (has_user_defined_) user_defined_ = PieceTrie(std::move(user_defined));
    // Every piece of one character, for the first split of a text into symbols.
    std::vector<std::pair<std::string_view, int32_t>> chars;
    for (const auto& [text, id] : normal_) {
        if (utf8_length_at(text, 0) == text.size()) chars.emplace_back(text, id);
    }
    for (int byte = 0; byte < 256; ++byte) {
        const auto it = normal_.find(std::string(1, static_cast<char>(byte)));
        ascii_ids_[byte] = it == normal_.end() ? -1 : it->second;
    }
    chars_ = PieceTrie(std::move(chars));
    space_id_ = chars_.find(kWordSpace);

    // Higher scores merge first; equal scores share a rank, so the leftmost pair wins.
    std::sort(scores.begin(), scores.end(), std::greater<float>());
    scores.erase(std::unique(scores.begin(), scores.end()), scores.end());
    const auto rank_of = [&](float score) {
        return static_cast<int32_t>(std::lower_bound(scores.begin(), scores.end(), score, std::greater<float>()) -
                                    scores.begin());
    };
    split_.assign(pieces_.size(), {-1, -1});
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const UnigramPiece& piece = pieces_[id];
        if (!mergeable(piece.kind)) continue;
        const std::string& p = piece.piece;
        for (std::size_t k = utf8_length_at(p, 0); k < p.size(); k += utf8_length_at(p, k)) {
            const auto left = normal_.find(p.substr(0, k));
            if (left == normal_.end()) continue;
            const auto right = normal_.find(p.substr(k));
            if (right == normal_.end()) continue;
            const uint64_t key = uint64_t(uint32_t(left->second)) << 32 | uint32_t(right->second);
            pairs_.assign(key, PairMerge{rank_of(static_cast<float>(piece.score)), static_cast<uint32_t>(id)});
            if (piece.kind == UnigramPieceKind::unused && split_[id].first < 0) split_[id] = {left->second, right->second};
        }
    }
    for (int byte = 0; byte < 256; ++byte) {
        const auto it = ids_.find(byte_piece_name(static_cast<unsigned char>(byte)));
        byte_ids_[byte] = it != ids_.end() && pieces_[it->second].kind == UnigramPieceKind::byte ? it->second : -1;
    }
    by_words_ = normal_.count(std::string(kWordSpace)) != 0;
    for (const auto& [text, id] : normal_) by_words_ = by_words_ && !holds_inner_space(text);
}

void SentencePieceBpeModel::Session::tokenize(std::string_view piece, std::vector<ModelToken>& out, const char*) {
    if (!model_.by_words_) {
        model_.tokenize_with(piece, out, state_, lengths_);
        return;
    }
    for_each_spaced_word(piece, [&](std::size_t start, std::size_t end) {
        const std::string_view word = piece.substr(start, end - start);
        const auto shift = static_cast<uint32_t>(start);
        const bool short_word = word.size() <= PieceWordCache<None>::kLongestWord;
        if (short_word) {
            if (const auto* entry = words_.find(word)) {
                words_.emit(*entry, shift, out);
                return;
            }
        }
        const std::size_t before = out.size();
        model_.tokenize_with(word, out, state_, lengths_);
        if (short_word) words_.add(word, out, before, None{});
        for (std::size_t i = before; i < out.size(); ++i) {
            out[i].start += shift;
            out[i].end += shift;
        }
    });
}

void SentencePieceBpeModel::tokenize_with(std::string_view text, std::vector<ModelToken>& out, MergeState& state,
                                          std::vector<uint32_t>& values) const {
    if (text.empty()) return;
    if (text.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long for the BPE model");
    values.clear();
    // A long text's arrays are written once into fresh memory (huge_pages.h).
    huge_pages::reserve(values, text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (has_user_defined_) {
            std::size_t longest = 0;
            int32_t found = -1;
            user_defined_.for_each_prefix(text.data() + pos, text.size() - pos, [&](std::size_t length, int32_t id) {
                longest = length;
                found = id;
            });
            if (longest > 0) {
                values.push_back(kFrozenFlag | static_cast<uint32_t>(found));
                pos += longest;
                continue;
            }
        }
        const uint32_t length = utf8_length_at(text, pos);
        const std::string_view c = text.substr(pos, length);
        const int32_t id = length == 1 ? ascii_ids_[static_cast<unsigned char>(text[pos])]
                           : c == kWordSpace ? space_id_
                                             : chars_.find(c);
        values.push_back(id < 0 ? (kUnknownFlag | length) : static_cast<uint32_t>(id));
        pos += length;
    }
    state.reset(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) state.value(i) = values[i];
    state.merge([&](uint32_t, uint32_t, uint32_t left, uint32_t right) {
        if (((left | right) & (kUnknownFlag | kFrozenFlag)) != 0) return kNoMerge;
        const PairMerge* merge = pairs_.find(uint64_t{left} << 32 | right);
        return merge == nullptr ? kNoMerge : *merge;
    });

    if (values.size() >= kCountedPieces) {
        std::size_t pieces = 0;
        state.for_each_piece([&](auto...) { ++pieces; });
        // Grown as push_back grows it: a text is merged a word at a time into one `out`.
        if (out.size() + pieces > out.capacity()) {
            huge_pages::reserve(out, std::max(out.size() + pieces, 2 * out.capacity()));
        }
    }
    uint32_t offset = 0;
    uint32_t run_start = 0;
    bool in_run = false;
    state.for_each_piece([&](auto... visited) {
        const uint32_t value = static_cast<uint32_t>((visited, ...));
        if ((value & kUnknownFlag) != 0) {
            if (!in_run) run_start = offset;
            in_run = true;
            offset += value & ~kUnknownFlag;
            return;
        }
        if (in_run) emit_unknown(text, run_start, offset, out);
        in_run = false;
        const auto id = static_cast<int32_t>(value & ~kFrozenFlag);
        emit(id, offset, out);
        offset += static_cast<uint32_t>(pieces_[id].piece.size());
    });
    if (in_run) emit_unknown(text, run_start, offset, out);
}

void SentencePieceBpeModel::emit(int32_t id, uint32_t start, std::vector<ModelToken>& out) const {
    const auto [left, right] = split_[id];
    if (left >= 0) {
        emit(left, start, out);
        emit(right, start + static_cast<uint32_t>(pieces_[left].piece.size()), out);
        return;
    }
    out.push_back({id, start, start + static_cast<uint32_t>(pieces_[id].piece.size())});
}

void SentencePieceBpeModel::emit_unknown(std::string_view text, uint32_t start, uint32_t end,
                                         std::vector<ModelToken>& out) const {
    if (!byte_fallback_) {
        out.push_back({*unk_id_, start, end});
        return;
    }
    for (uint32_t pos = start; pos < end;) {
        const uint32_t length = utf8_length_at(text, pos);
        for (uint32_t i = pos; i < pos + length; ++i) {
            const int32_t id = byte_ids_[static_cast<unsigned char>(text[i])];
            out.push_back({id >= 0 ? id : *unk_id_, pos, pos + length});
        }
        pos += length;
    }
}

}  // namespace vellum
