#include "tokenizer/model/bpe_model.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tokenizer/bpe/byte_level.h"
#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

uint64_t pair_key(uint32_t left, uint32_t right) { return (uint64_t{left} << 32) | right; }

// One character (up to four bytes) as a key: its bytes and its length.
uint64_t character_key(std::string_view character) {
    uint64_t key = 0;
    std::memcpy(&key, character.data(), character.size());
    return key | uint64_t{character.size()} << 32;
}

constexpr std::string_view kMetaspace = "\xE2\x96\x81";  // U+2581

// Ids with their ranges, from the ids of the fast way: a token covers its own bytes.
struct RawTokenSink {
    std::vector<ModelToken>& out;
    const uint32_t* lengths;
    uint32_t position = 0;
    [[gnu::always_inline]] void operator()(int32_t id) {
        const uint32_t end = position + lengths[id];
        out.push_back({id, position, end});
        position = end;
    }
    void append(const int32_t* ids, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) (*this)(ids[i]);
    }
};

// The peer's way gives (id, length) pairs, which the word cache keeps as they come.
// Byte fallback behind a prefix or suffix counts more bytes than the piece has, as the
// peer counts them; ranges stop at the piece's end.
struct PairTokenSink {
    std::vector<ModelToken>& out;
    uint32_t limit;
    uint32_t position = 0;
    bool have_id = false;
    int32_t id = 0;
    void operator()(int32_t value) {
        if (!have_id) {
            id = value;
            have_id = true;
            return;
        }
        const uint32_t end = position + static_cast<uint32_t>(value);
        out.push_back({id, std::min(position, limit), std::min(end, limit)});
        position = end;
        have_id = false;
    }
    void append(const int32_t* values, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) (*this)(values[i]);
    }
};

// The packed values of the word cache (bpe_model.h, packed_tokens_) as tokens with ranges.
struct PackedTokenSink {
    std::vector<ModelToken>& out;
    const uint32_t* lengths;
    const int32_t* fallback_ids;
    int32_t unk_id;
    uint32_t position = 0;
    [[gnu::always_inline]] void operator()(int32_t value) {
        int32_t id = value;
        uint32_t length;
        if (value >= 0) {
            length = lengths[value];
        } else if (value >= -256) {
            id = fallback_ids[-1 - value];
            length = 1;
        } else {
            id = unk_id;
            length = static_cast<uint32_t>(-256 - static_cast<int64_t>(value));
        }
        out.push_back({id, position, position + length});
        position += length;
    }
    void append(const int32_t* values, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) (*this)(values[i]);
    }
};

// The merges of the pairs a thread met last, in front of the model's whole table, which
// is too large to stay in cache: words share most of their pairs. One per thread, for
// the model that used it last.
struct RecentMerges {
    uint64_t serial = 0;
    PairMergeCache merges;
};

PairMergeCache& recent_merges(uint64_t serial) {
    thread_local RecentMerges recent;
    if (recent.serial != serial) {
        recent.merges = PairMergeCache();
        recent.serial = serial;
    }
    return recent.merges;
}

uint64_t next_merges_serial() {
    static std::atomic<uint64_t> serial{0};
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string byte_token(unsigned char byte) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", byte);
    return name;
}

}  // namespace

BpeModel::BpeModel(const BpeModelConfig& config)
    : TokenTableModel(config.vocab),
      unk_token_(config.unk_token),
      prefix_(config.continuing_subword_prefix),
      suffix_(config.end_of_word_suffix),
      fuse_unk_(config.fuse_unk),
      byte_fallback_(config.byte_fallback),
      ignore_merges_(config.ignore_merges),
      byte_level_(config.byte_level) {
    // An unknown token that is not a token gives nothing, as no unknown token would.
    if (unk_token_) {
        if (const int32_t* id = tokens_.find(*unk_token_)) unk_id_ = *id;
    }
    if (byte_fallback_) {
        byte_fallback_ids_.assign(256, -1);
        for (int b = 0; b < 256; ++b) {
            if (const int32_t* id = tokens_.find(byte_token(static_cast<unsigned char>(b)))) byte_fallback_ids_[b] = *id;
        }
    }
    pair_rules_.reserve(config.merges.size());
    std::string joined;
    for (std::size_t rank = 0; rank < config.merges.size(); ++rank) {
        const auto& [left, right] = config.merges[rank];
        // The peer takes the prefix's length off the right part, whatever it starts with.
        if (right.size() < prefix_.size()) {
            throw std::invalid_argument("model.merges[" + std::to_string(rank) + "] has a right part shorter than " +
                                        "model.continuing_subword_prefix");
        }
        joined.assign(left).append(right, prefix_.size());
        const int32_t* left_id = tokens_.find(left);
        const int32_t* right_id = tokens_.find(right);
        const int32_t* merged_id = tokens_.find(joined);
        const std::string* names[] = {&left, &right, &joined};
        const int32_t* ids[] = {left_id, right_id, merged_id};
        for (int k = 0; k < 3; ++k) {
            const int32_t* id = ids[k];
            const std::string* token = names[k];
            if (id == nullptr) {
                throw std::invalid_argument("model.merges[" + std::to_string(rank) + "] names " +
                                            text_for_message(*token) + ", which is not in model.vocab");
            }
        }
        pair_rules_.assign(pair_key(static_cast<uint32_t>(*left_id), static_cast<uint32_t>(*right_id)),
                           PairMerge{static_cast<int32_t>(rank), static_cast<uint32_t>(*merged_id)});
    }

    // Byte fallback spells a character's whole key, prefix and suffix included, in bytes.
    tokens_per_byte_ = byte_fallback_ ? 1 + prefix_.size() + suffix_.size() : 1;
    merges_serial_ = next_merges_serial();
    plain_chars_ = !byte_level_ && prefix_.empty() && suffix_.empty();
    if (plain_chars_) {
        ascii_ids_.fill(-1);
        tokens_.for_each([&](std::string_view token, int32_t id) {
            if (!token.empty() && token.size() <= 4 && decode_utf8(token, 0).length == token.size()) {
                char_ids_.assign(character_key(token), id);
            }
        });
        for (int c = 0; c < 128; ++c) {
            const char character = static_cast<char>(c);
            if (const int32_t* id = char_ids_.find(character_key(std::string_view(&character, 1)))) ascii_ids_[c] = *id;
        }
    }
    if (plain_chars_) {
        std::size_t max_id = 0;
        tokens_.for_each([&](std::string_view, int32_t id) { max_id = std::max(max_id, static_cast<std::size_t>(id)); });
        const auto unmerged = [&](int32_t id) {
            for (const auto& [left, right] : config.merges) {
                if (*tokens_.find(left) == id || *tokens_.find(right) == id) return false;
            }
            return true;
        };
        packed_tokens_ = max_id < 4 * config.vocab.size() + 1024 && (!unk_id_ || unmerged(*unk_id_));
        if (packed_tokens_ && byte_fallback_) {
            fallback_byte_.assign(max_id + 1, -1);
            for (int b = 0; b < 256; ++b) {
                if (byte_fallback_ids_[b] >= 0) fallback_byte_[static_cast<std::size_t>(byte_fallback_ids_[b])] = static_cast<int16_t>(b);
            }
            for (const auto& [left, right] : config.merges) {
                if (fallback_byte_[static_cast<std::size_t>(*tokens_.find(left))] >= 0 ||
                    fallback_byte_[static_cast<std::size_t>(*tokens_.find(right))] >= 0) {
                    packed_tokens_ = false;
                }
            }
        }
        if (packed_tokens_) {
            token_length_.assign(max_id + 1, 0);
            tokens_.for_each([&](std::string_view token, int32_t id) {
                token_length_[static_cast<std::size_t>(id)] = static_cast<uint32_t>(token.size());
            });
        }
    }
    if (!byte_level_ && prefix_.empty() && suffix_.empty() && !ignore_merges_ && tokens_.find(kMetaspace) != nullptr) {
        const auto ends_with = [](std::string_view text, std::string_view end) {
            return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
        };
        cut_at_metaspace_ = std::none_of(config.merges.begin(), config.merges.end(), [&](const auto& merge) {
            return merge.second.compare(0, kMetaspace.size(), kMetaspace) == 0 && !ends_with(merge.first, kMetaspace);
        });
    }

    if (!byte_level_ || !prefix_.empty() || !suffix_.empty()) return;
    // The fast way: raw bytes, every byte a token, ids dense enough to index their lengths.
    std::size_t max_id = 0;
    for (const auto& entry : config.vocab) max_id = std::max(max_id, static_cast<std::size_t>(entry.second));
    if (max_id >= 4 * config.vocab.size() + 1024) return;
    raw_vocab_.reserve(config.vocab.size());
    raw_length_.assign(max_id + 1, 0);
    for (const auto& [spelled, id] : config.vocab) {
        std::optional<std::string> raw = byte_level_bytes(spelled);
        if (!raw) continue;
        raw_vocab_.assign(*raw, id);
    }
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        if (raw_vocab_.find(std::string_view(&byte, 1)) == nullptr) return;
    }
    raw_vocab_.for_each([&](std::string_view raw, int32_t id) {
        raw_length_[static_cast<std::size_t>(id)] = static_cast<uint32_t>(raw.size());
    });
    std::vector<BpeMerge> merges;
    merges.reserve(config.merges.size());
    for (std::size_t rank = 0; rank < config.merges.size(); ++rank) {
        std::optional<std::string> left = byte_level_bytes(config.merges[rank].first);
        std::optional<std::string> right = byte_level_bytes(config.merges[rank].second);
        // A part outside the alphabet is never a piece: the merge never happens.
        if (left && right) merges.push_back({std::move(*left), std::move(*right), static_cast<int32_t>(rank)});
    }
    raw_rules_ = ListMergeRules(raw_vocab_, merges);
    raw_bytes_ = true;
}

void BpeModel::Session::tokenize(std::string_view piece, std::vector<ModelToken>& out, const char* buffer_end) {
    if (piece.empty()) return;
    const char* const end = buffer_end != nullptr ? buffer_end : piece.data() + piece.size();
    if (model_.raw_bytes_) {
        RawTokenSink sink{out, model_.raw_length_.data()};
        if (piece.size() == 1) {
            sink(model_.raw_rules_.byte_id(static_cast<unsigned char>(piece[0])));
            return;
        }
        cache_.emit(piece, end, sink, [&](std::string_view word, const KeyWords&, auto& word_sink) {
            model_.tokenize_bytes(word, state_, word_sink);
        });
        return;
    }
    if (model_.packed_tokens_) {
        PackedTokenSink sink{out, model_.token_length_.data(), model_.byte_fallback_ids_.data(),
                             model_.unk_id_.value_or(-1)};
        const auto encode_word = [&](std::string_view word, const KeyWords&, auto& word_sink) {
            model_.tokenize_chars(word, state_, scratch_, [&](int32_t id, uint32_t length) {
                const auto index = static_cast<std::size_t>(id);
                if (length == model_.token_length_[index]) {
                    word_sink(id);
                } else if (!model_.fallback_byte_.empty() && model_.fallback_byte_[index] >= 0) {
                    word_sink(-1 - model_.fallback_byte_[index]);
                } else {
                    word_sink(static_cast<int32_t>(-256 - static_cast<int64_t>(length)));
                }
            });
        };
        for_each_word(piece, [&](std::string_view word) { cache_.emit(word, end, sink, encode_word); });
        return;
    }
    PairTokenSink sink{out, static_cast<uint32_t>(piece.size())};
    const auto encode_word = [&](std::string_view word, const KeyWords&, auto& word_sink) {
        model_.tokenize_chars(word, state_, scratch_, [&](int32_t id, uint32_t length) {
            word_sink(id);
            word_sink(static_cast<int32_t>(length));
        });
    };
    // The cache keeps at most kMaxLength values for a word, and this way stores two per
    // token (its id and length): a word that may have more would come back cut short.
    for_each_word(piece, [&](std::string_view word) {
        if (2 * word.size() * model_.tokens_per_byte_ > WordCache::kMaxLength) {
            encode_word(word, KeyWords{}, sink);
        } else {
            cache_.emit(word, end, sink, encode_word);
        }
    });
}

template <class Visit>
void BpeModel::Session::for_each_word(std::string_view piece, Visit&& visit) const {
    if (!model_.cut_at_metaspace_) {
        visit(piece);
        return;
    }
    // One sink takes all the words: its ranges run on from word to word, as in the piece.
    std::size_t word_start = 0;
    for (std::size_t found = piece.find(kMetaspace, 1); found != std::string_view::npos;
         found = piece.find(kMetaspace, found + kMetaspace.size())) {
        if (piece.substr(found - std::min(found, kMetaspace.size()), kMetaspace.size()) == kMetaspace) {
            continue;  // a run of U+2581 stays whole
        }
        visit(piece.substr(word_start, found - word_start));
        word_start = found;
    }
    visit(piece.substr(word_start));
}

template <class Sink>
void BpeModel::tokenize_bytes(std::string_view piece, MergeState& state, Sink& sink) const {
    if (ignore_merges_ && piece.size() <= raw_vocab_.max_key_length()) {
        if (const int32_t* id = raw_vocab_.find(piece)) {
            sink(*id);
            return;
        }
    }
    raw_rules_.merge(piece, state);
    state.for_each_piece([&](uint32_t symbol) { sink(raw_rules_.id_of(symbol)); });
}

template <class Emit>
void BpeModel::tokenize_chars(std::string_view piece, MergeState& state, Scratch& scratch, Emit&& emit) const {
    if (ignore_merges_) {
        const int32_t* whole = nullptr;
        if (byte_level_) {
            whole = tokens_.find(byte_level_encode(piece));
        } else if (piece.size() <= tokens_.max_token_length()) {
            whole = tokens_.find(piece);
        }
        if (whole != nullptr) {
            emit(*whole, static_cast<uint32_t>(piece.size()));
            return;
        }
    }
    // The initial symbols: ids in the merge state's values, their lengths in `lengths`.
    std::vector<int32_t>& ids = scratch.ids;
    std::vector<uint32_t>& lengths = scratch.lengths;
    std::string& key = scratch.key;
    ids.clear();
    lengths.clear();
    const auto add = [&](int32_t id, uint32_t length) {
        ids.push_back(id);
        lengths.push_back(length);
    };
    std::optional<std::pair<int32_t, uint32_t>> unk;  // pending unknown token and its length
    for (std::size_t i = 0; i < piece.size();) {
        const uint32_t length = byte_level_ ? 1 : decode_utf8(piece, i).length;
        const bool last = i + length == piece.size();
        const int32_t* id = nullptr;
        key.clear();
        if (plain_chars_) {
            const std::string_view character = piece.substr(i, length);
            const auto byte = static_cast<unsigned char>(piece[i]);
            if (byte < 0x80) {
                id = ascii_ids_[byte] >= 0 ? &ascii_ids_[byte] : nullptr;
            } else {
                id = char_ids_.find(character_key(character));
            }
            if (id == nullptr) key.append(character);
        } else {
            if (i != 0) key.append(prefix_);
            if (byte_level_) {
                key.append(byte_level_char(static_cast<unsigned char>(piece[i])));
            } else {
                key.append(piece.substr(i, length));
            }
            if (last) key.append(suffix_);
            id = tokens_.find(key);
        }
        i += length;
        if (id != nullptr) {
            if (unk) add(unk->first, unk->second);
            unk.reset();
            add(*id, length);
            continue;
        }
        if (byte_fallback_) {
            const bool all = std::all_of(key.begin(), key.end(),
                                         [&](char c) { return byte_fallback_ids_[static_cast<unsigned char>(c)] >= 0; });
            if (all) {
                for (const char c : key) add(byte_fallback_ids_[static_cast<unsigned char>(c)], 1);
                continue;
            }
        }
        if (!unk_id_) continue;
        if (unk && fuse_unk_) {
            unk->second += length;
        } else {
            if (unk) add(unk->first, unk->second);
            unk = std::pair{*unk_id_, length};
        }
    }
    if (unk) add(unk->first, unk->second);
    if (ids.empty()) return;

    state.reset(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) state.value(i) = static_cast<uint32_t>(ids[i]);
    PairMergeCache& recent = recent_merges(merges_serial_);
    state.merge([&](uint32_t, uint32_t, uint32_t left, uint32_t right) {
        return recent.get(left, right, [&] {
            const PairMerge* rule = pair_rules_.find(pair_key(left, right));
            return rule == nullptr ? kNoMerge : *rule;
        });
    });
    // Prefix sums of the lengths: a piece runs from its first symbol to the next piece's.
    uint32_t total = 0;
    for (uint32_t& length : lengths) {
        const uint32_t start = total;
        total += length;
        length = start;
    }
    bool pending = false;
    uint32_t pending_id = 0;
    uint32_t pending_start = 0;
    state.for_each_piece_at([&](uint32_t symbol, uint32_t id) {
        const uint32_t start = lengths[symbol];
        if (pending) emit(static_cast<int32_t>(pending_id), start - pending_start);
        pending = true;
        pending_id = id;
        pending_start = start;
    });
    if (pending) emit(static_cast<int32_t>(pending_id), total - pending_start);
}

}  // namespace vellum
