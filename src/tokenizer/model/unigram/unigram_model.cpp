#include "tokenizer/model/unigram/unigram_model.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "tokenizer/huge_pages.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

// The unknown piece scores this much below the lowest piece, as in both peers.
constexpr double kUnknownPenalty = 10.0;

// Scratch buffers above this many entries (a text of 2 MiB) are given back after the
// call, so that one long text does not pin its memory to the thread for good; below it
// they stay, so that a text of a MiB does not pay for fresh pages on every call.
constexpr std::size_t kKeepScratch = std::size_t{1} << 21;

// The best path ending at a byte: its total is kept apart, in a ring of the last
// longest-piece bytes, since nothing behind that is read again.
struct BestPath {
    int32_t start;  // where the last piece of the best path ending here starts; -1: none yet
    int32_t id;
};

// The same, with the best score of the other ways to reach here (how close the choice was).
struct TrackedPath {
    double score;
    int32_t start;
    int32_t id;
    double second;
    double piece;  // the last piece's score, as added
};

// What takes a node: the first of equal candidates stays. `score` is the node's total.
template <class Node>
inline void offer(Node& target, double& score, double candidate, double piece, int32_t start, int32_t id) {
    if constexpr (std::is_same_v<Node, TrackedPath>) {
        if (target.start < 0 || candidate > score) {
            target.second = target.start < 0 ? -std::numeric_limits<double>::infinity() : score;
            score = candidate;
            target.start = start;
            target.id = id;
            target.piece = piece;
        } else {
            target.second = std::max(target.second, candidate);
        }
    } else {
        static_cast<void>(piece);
        if (target.start < 0 || candidate > score) {
            score = candidate;
            target = {start, id};
        }
    }
}

struct Cut {
    uint32_t start;
    uint32_t end;
    int32_t id;
};

template <class Node>
std::vector<Node>& best_scratch() {
    thread_local std::vector<Node> scratch;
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
    : PieceVocabulary(std::move(config.pieces)), unk_id_(config.unk_id), byte_fallback_(config.byte_fallback), rules_(config.rules) {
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
    by_words_ = !keys.empty();
    for (const auto& [key, id] : keys) {
        largest_score_ = std::max(largest_score_, std::abs(scores_[id]));
        by_words_ = by_words_ && !holds_inner_space(key);
    }
    std::size_t longest = 4;  // an unknown character's bytes
    for (const auto& [key, id] : keys) longest = std::max(longest, key.size());
    ring_mask_ = std::bit_ceil(longest + 1) - 1;
    trie_ = PieceTrie(std::move(keys));
    // A word's start must be a piece, or an unknown "▁" could fuse with the unknown
    // characters before it.
    by_words_ = by_words_ && trie_.find(kWordSpace) >= 0;
    unknown_score_ = sentencepiece ? static_cast<double>(lowest_normal - static_cast<float>(kUnknownPenalty))
                                   : lowest - kUnknownPenalty;

    for (int byte = 0; byte < 256; ++byte) {
        const auto it = ids_.find(byte_piece_name(static_cast<unsigned char>(byte)));
        byte_ids_[byte] = it == ids_.end() ? -1 : it->second;
        if (sentencepiece && byte_ids_[byte] >= 0 && pieces_[byte_ids_[byte]].kind != UnigramPieceKind::byte) {
            byte_ids_[byte] = -1;
        }
    }
    largest_score_ = std::max(largest_score_, std::abs(unknown_score_));
}

UnigramModel::Session::WordCut UnigramModel::Session::cut_of(std::string_view word) {
    if (const Cache::Entry* found = words_.cuts.find(word)) {
        return {words_.cuts.tokens(*found), found->count, found->extra.margin,
                words_.scores.data() + found->extra.first_score, found->extra.score_count};
    }
    scratch_.clear();
    scratch_scores_.clear();
    PathInfo info{0.0, &scratch_scores_};
    model_.search<true>(word, 0.0, 0, scratch_, &info);
    if (words_.cuts.add(word, scratch_, 0, Path{info.margin, static_cast<uint32_t>(words_.scores.size()),
                                                static_cast<uint32_t>(scratch_scores_.size())})) {
        words_.scores.insert(words_.scores.end(), scratch_scores_.begin(), scratch_scores_.end());
    }
    return {scratch_.data(), static_cast<uint32_t>(scratch_.size()), info.margin, scratch_scores_.data(),
            static_cast<uint32_t>(scratch_scores_.size())};
}

void UnigramModel::Session::tokenize(std::string_view piece, std::vector<ModelToken>& out, const char*) {
    if (piece.empty()) return;
    const auto emit = [&](const WordCut& cut, uint32_t shift) {
        for (uint32_t i = 0; i < cut.count; ++i) {
            out.push_back({cut.tokens[i].id, cut.tokens[i].start + shift, cut.tokens[i].end + shift});
        }
    };
    if (!model_.by_words_) {
        // A short piece repeats; a long one (a whole text) is searched once anyway.
        if (piece.size() > Cache::kLongestWord) {
            model_.tokenize(piece, out);
            return;
        }
        emit(cut_of(piece), 0);
        return;
    }
    if (piece.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("text too long for the Unigram model");
    }
    double total = 0.0;
    for_each_spaced_word(piece, [&](std::size_t start, std::size_t end) {
        const std::string_view word = piece.substr(start, end - start);
        const auto shift = static_cast<uint32_t>(start);
        if (word.size() <= Cache::kLongestWord) {
            const WordCut cut = cut_of(word);
            // From the piece's start the cut from 0 is the peers' own.
            if (start == 0 || cut.margin > model_.margin_bound(total, word.size())) {
                emit(cut, shift);
                for (uint32_t i = 0; i < cut.score_count; ++i) total += cut.scores[i];
                return;
            }
        }
        total = model_.search<false>(word, total, shift, out, nullptr);
    });
}

double UnigramModel::margin_bound(double total, std::size_t bytes) const noexcept {
    // Each of the at most `bytes` additions on a path rounds by at most half an ulp of
    // the largest total it meets, |total| + bytes * largest score, from 0 as from T; the
    // bound keeps a factor of 2^8 over twice that.
    const double reach = std::abs(total) + static_cast<double>(bytes) * largest_score_;
    return static_cast<double>(bytes) * reach * 0x1p-44;
}

void UnigramModel::tokenize(std::string_view piece, std::vector<ModelToken>& out) const {
    if (piece.empty()) return;
    if (piece.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("text too long for the Unigram model");
    }
    search<false>(piece, 0.0, 0, out, nullptr);
}

template <bool Track>
double UnigramModel::search(std::string_view text, double base, uint32_t shift, std::vector<ModelToken>& out,
                            PathInfo* info) const {
    using Node = std::conditional_t<Track, TrackedPath, BestPath>;
    const std::size_t size = text.size();
    std::vector<Node>& best = best_scratch<Node>();
    // A long text's arrays are written once into fresh memory (huge_pages.h).
    huge_pages::reserve(best, size + 1);
    // The total at byte p: in its node while tracking (short words), else in the ring.
    // A node takes offers only from the longest piece's bytes before it, after those
    // bytes' own totals are read, so a ring slot is never overwritten while still needed.
    thread_local std::vector<double> ring;
    if (ring.size() < ring_mask_ + 1) ring.resize(ring_mask_ + 1);
    double* const totals = ring.data();
    const std::size_t mask = ring_mask_;
    const auto score_at = [&](std::size_t p) -> double& {
        if constexpr (Track) {
            return best[p].score;
        } else {
            return totals[p & mask];
        }
    };
    if constexpr (Track) {
        best.assign(size + 1, Node{0.0, -1, -1, -std::numeric_limits<double>::infinity(), 0.0});
    } else {
        best.assign(size + 1, Node{-1, -1});
    }
    score_at(0) = base;
    const double unknown_score = unknown_score_;
    const double* scores = scores_.data();

    std::size_t start = 0;
    while (start < size) {
        const double here = score_at(start);
        const uint32_t char_bytes = utf8_length_at(text, start);
        bool single_piece = false;
        trie_.for_each_prefix(text.data() + start, size - start, [&](std::size_t length, int32_t id) {
            offer(best[start + length], score_at(start + length), scores[id] + here, scores[id],
                  static_cast<int32_t>(start), id);
            if (length == char_bytes) single_piece = true;
        });
        if (!single_piece) {
            Node& target = best[start + char_bytes];
            const double candidate = unknown_score + here;
            if (unk_id_) {
                offer(target, score_at(start + char_bytes), candidate, unknown_score, static_cast<int32_t>(start), *unk_id_);
            } else if (target.start < 0 || candidate > score_at(start + char_bytes)) {
                throw std::invalid_argument(
                    "the text has a character that no piece of the Unigram vocabulary covers, and the model has no "
                    "unk_id");
            }
        }
        start += char_bytes;
    }

    std::vector<Cut>& cuts = cut_scratch();
    cuts.clear();
    std::size_t steps = 0;
    for (std::size_t end = size; end > 0; end = static_cast<std::size_t>(best[end].start)) ++steps;
    huge_pages::reserve(cuts, steps);
    // Grown as push_back grows it: a text is searched a word at a time into one `out`.
    if (out.size() + steps > out.capacity()) huge_pages::reserve(out, std::max(out.size() + steps, 2 * out.capacity()));
    double margin = std::numeric_limits<double>::infinity();
    for (std::size_t end = size; end > 0;) {
        const Node& node = best[end];
        if constexpr (Track) margin = std::min(margin, node.score - node.second);
        cuts.push_back({static_cast<uint32_t>(node.start), static_cast<uint32_t>(end), node.id});
        end = static_cast<std::size_t>(node.start);
    }
    const double total = score_at(size);
    if constexpr (Track) {
        info->margin = margin;
        for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
            info->scores->push_back(best[it->end].piece);
        }
    }
    std::size_t run_start = 0;
    bool in_run = false;
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        if (unk_id_ && it->id == *unk_id_) {
            if (!in_run) run_start = it->start;
            in_run = true;
            continue;
        }
        if (in_run) emit_unknown(text, static_cast<uint32_t>(run_start), it->start, shift, out);
        in_run = false;
        out.push_back({it->id, it->start + shift, it->end + shift});
    }
    if (in_run) emit_unknown(text, static_cast<uint32_t>(run_start), static_cast<uint32_t>(size), shift, out);

    if (best.capacity() > kKeepScratch) std::vector<Node>().swap(best);
    if (cuts.capacity() > kKeepScratch) std::vector<Cut>().swap(cuts);
    return total;
}

void UnigramModel::emit_unknown(std::string_view text, uint32_t start, uint32_t end, uint32_t shift,
                                std::vector<ModelToken>& out) const {
    const std::string_view run = text.substr(start, end - start);
    if (rules_ == UnigramRules::huggingface) {
        // A fused run that is itself a piece is that piece.
        if (const auto it = ids_.find(std::string(run)); it != ids_.end()) {
            out.push_back({it->second, start + shift, end + shift});
            return;
        }
    }
    if (byte_fallback_) {
        bool every_byte = true;
        for (const char c : run) every_byte = every_byte && byte_ids_[static_cast<unsigned char>(c)] >= 0;
        if (every_byte) {
            for (const char c : run) out.push_back({byte_ids_[static_cast<unsigned char>(c)], start + shift, end + shift});
            return;
        }
    }
    out.push_back({*unk_id_, start + shift, end + shift});
}

}  // namespace vellum
