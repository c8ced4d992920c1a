#include "tokenizer/model/unigram/unigram_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "tokenizer/utf8.h"

namespace vellum {

namespace {

// The unknown piece scores this much below the lowest piece, as in both peers.
constexpr double kUnknownPenalty = 10.0;

// Scratch buffers above this many entries (a text of 2 MiB) are given back after the
// call, so that one long text does not pin its memory to the thread for good; below it
// they stay, so that a text of a MiB does not pay for fresh pages on every call.
constexpr std::size_t kKeepScratch = std::size_t{1} << 21;

struct BestPath {
    double score;
    int32_t start;  // where the last piece of the best path ending here starts; -1: none yet
    int32_t id;
};

struct Cut {
    uint32_t start;
    uint32_t end;
    int32_t id;
};

std::vector<BestPath>& best_scratch() {
    thread_local std::vector<BestPath> scratch;
    return scratch;
}

std::vector<Cut>& cut_scratch() {
    thread_local std::vector<Cut> scratch;
    return scratch;
}

}  // namespace

std::string byte_piece_name(unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{'<', '0', 'x', digits[byte >> 4], digits[byte & 15], '>'};
}

uint32_t utf8_length_at(std::string_view text, std::size_t pos) noexcept {
    if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
    return decode_utf8(text, pos).length;
}

UnigramModel::UnigramModel(UnigramConfig config)
    : pieces_(std::move(config.pieces)), unk_id_(config.unk_id), byte_fallback_(config.byte_fallback), rules_(config.rules) {
    if (pieces_.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::invalid_argument("Unigram vocabulary too large");
    }
    if (unk_id_) {
        if (pieces_.empty()) throw std::invalid_argument("Unigram vocabulary is empty but unk_id is set");
        if (*unk_id_ < 0 || static_cast<std::size_t>(*unk_id_) >= pieces_.size()) {
            throw std::invalid_argument("Unigram unk_id " + std::to_string(*unk_id_) + " is outside the vocabulary of " +
                                        std::to_string(pieces_.size()) + " pieces");
        }
    }
    const bool sentencepiece = rules_ == UnigramRules::sentencepiece;
    const std::size_t n = pieces_.size();
    ids_.reserve(n);
    scores_.resize(n);

    // The lowest score sets the unknown piece's; SentencePiece also needs the highest
    // normal score for its user-defined pieces, starting from FLT_MIN as it does.
    double lowest = std::numeric_limits<double>::infinity();
    float lowest_normal = FLT_MAX;
    float highest_normal = FLT_MIN;
    for (std::size_t id = 0; id < n; ++id) {
        const UnigramPiece& piece = pieces_[id];
        ids_[piece.piece] = static_cast<int32_t>(id);
        lowest = std::min(lowest, piece.score);
        if (piece.kind == UnigramPieceKind::normal) {
            lowest_normal = std::min(lowest_normal, static_cast<float>(piece.score));
            highest_normal = std::max(highest_normal, static_cast<float>(piece.score));
        }
    }

    std::vector<std::pair<std::string_view, int32_t>> keys;
    keys.reserve(n);
    for (std::size_t id = 0; id < n; ++id) {
        const UnigramPiece& piece = pieces_[id];
        scores_[id] = piece.score;
        if (sentencepiece) {
            // An unused piece never matches, which is the same as not being searched.
            const bool searched = piece.kind == UnigramPieceKind::normal || piece.kind == UnigramPieceKind::user_defined;
            if (!searched) continue;
            if (piece.kind == UnigramPieceKind::user_defined) {
                // SentencePiece computes this bonus in double precision and adds it so.
                scores_[id] = static_cast<double>(static_cast<float>(piece.piece.size()) * highest_normal) - 0.1;
            }
            keys.emplace_back(piece.piece, static_cast<int32_t>(id));
        } else {
            // The last id given to a string is the one the search finds, as the
            // vocabulary's own table has it.
            keys.emplace_back(piece.piece, ids_[piece.piece]);
        }
    }
    trie_ = PieceTrie(std::move(keys));
    unknown_score_ = sentencepiece ? static_cast<double>(lowest_normal - static_cast<float>(kUnknownPenalty))
                                   : lowest - kUnknownPenalty;

    for (int byte = 0; byte < 256; ++byte) {
        const auto it = ids_.find(byte_piece_name(static_cast<unsigned char>(byte)));
        byte_ids_[byte] = it == ids_.end() ? -1 : it->second;
        if (sentencepiece && byte_ids_[byte] >= 0 && pieces_[byte_ids_[byte]].kind != UnigramPieceKind::byte) {
            byte_ids_[byte] = -1;
        }
    }
}

std::optional<int32_t> UnigramModel::token_to_id(std::string_view token) const {
    const auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

const std::string* UnigramModel::id_to_token(int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return nullptr;
    return &pieces_[id].piece;
}

void UnigramModel::Session::tokenize(std::string_view piece, std::vector<ModelToken>& out, const char*) {
    // Short words repeat; a long piece (a whole text) is searched once anyway.
    constexpr std::size_t kLongestCached = 64;
    constexpr std::size_t kMostWords = std::size_t{1} << 16;
    if (piece.size() > kLongestCached || piece.empty()) {
        model_.tokenize(piece, out);
        return;
    }
    if (const auto found = words_.find(piece); found != words_.end()) {
        const auto first = tokens_.begin() + found->second.first;
        out.insert(out.end(), first, first + found->second.count);
        return;
    }
    const std::size_t before = out.size();
    model_.tokenize(piece, out);
    if (words_.size() < kMostWords) {
        words_.emplace(std::string(piece), Cached{static_cast<uint32_t>(tokens_.size()), static_cast<uint32_t>(out.size() - before)});
        tokens_.insert(tokens_.end(), out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    }
}

void UnigramModel::tokenize(std::string_view piece, std::vector<ModelToken>& out) const {
    if (piece.empty()) return;
    if (piece.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("text too long for the Unigram model");
    }
    search(piece, out);
}

void UnigramModel::search(std::string_view text, std::vector<ModelToken>& out) const {
    const std::size_t size = text.size();
    std::vector<BestPath>& best = best_scratch();
    best.assign(size + 1, BestPath{0.0, -1, -1});
    const double unknown_score = unknown_score_;
    const double* scores = scores_.data();

    std::size_t start = 0;
    while (start < size) {
        const double here = best[start].score;
        const uint32_t char_bytes = utf8_length_at(text, start);
        bool single_piece = false;
        trie_.for_each_prefix(text.data() + start, size - start, [&](std::size_t length, int32_t id) {
            BestPath& target = best[start + length];
            const double candidate = scores[id] + here;
            if (target.start < 0 || candidate > target.score) target = {candidate, static_cast<int32_t>(start), id};
            if (length == char_bytes) single_piece = true;
        });
        if (!single_piece) {
            BestPath& target = best[start + char_bytes];
            const double candidate = unknown_score + here;
            if (target.start < 0 || candidate > target.score) {
                if (!unk_id_) {
                    throw std::invalid_argument(
                        "the text has a character that no piece of the Unigram vocabulary covers, and the model has no "
                        "unk_id");
                }
                target = {candidate, static_cast<int32_t>(start), *unk_id_};
            }
        }
        start += char_bytes;
    }

    std::vector<Cut>& cuts = cut_scratch();
    cuts.clear();
    for (std::size_t end = size; end > 0;) {
        const BestPath& node = best[end];
        cuts.push_back({static_cast<uint32_t>(node.start), static_cast<uint32_t>(end), node.id});
        end = static_cast<std::size_t>(node.start);
    }
    std::size_t run_start = 0;
    bool in_run = false;
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        if (unk_id_ && it->id == *unk_id_) {
            if (!in_run) run_start = it->start;
            in_run = true;
            continue;
        }
        if (in_run) emit_unknown(text, static_cast<uint32_t>(run_start), it->start, out);
        in_run = false;
        out.push_back({it->id, it->start, it->end});
    }
    if (in_run) emit_unknown(text, static_cast<uint32_t>(run_start), static_cast<uint32_t>(size), out);

    if (best.capacity() > kKeepScratch) std::vector<BestPath>().swap(best);
    if (cuts.capacity() > kKeepScratch) std::vector<Cut>().swap(cuts);
}

void UnigramModel::emit_unknown(std::string_view text, uint32_t start, uint32_t end, std::vector<ModelToken>& out) const {
    const std::string_view run = text.substr(start, end - start);
    if (rules_ == UnigramRules::huggingface) {
        // A fused run that is itself a piece is that piece.
        if (const auto it = ids_.find(std::string(run)); it != ids_.end()) {
            out.push_back({it->second, start, end});
            return;
        }
    }
    if (byte_fallback_) {
        bool every_byte = true;
        for (const char c : run) every_byte = every_byte && byte_ids_[static_cast<unsigned char>(c)] >= 0;
        if (every_byte) {
            for (const char c : run) out.push_back({byte_ids_[static_cast<unsigned char>(c)], start, end});
            return;
        }
    }
    out.push_back({*unk_id_, start, end});
}

}  // namespace vellum
