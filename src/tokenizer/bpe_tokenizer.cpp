#include <limits>
#include <optional>

#include "pre_tokenizer.h"
#include "tokenizer.h"

namespace vellum {

namespace {

struct IdSink {
    std::vector<int32_t>& ids;
    void operator()(int32_t id) { ids.push_back(id); }
};

struct CountSink {
    std::size_t count = 0;
    void operator()(int32_t) { ++count; }
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

uint64_t pair_key(uint32_t left, uint32_t right) { return (uint64_t{left} << 32) | right; }

}  // namespace

std::vector<int32_t> BPETokenizer::encode(const std::string& text) const {
    std::vector<int32_t> ids;
    ids.reserve(text.size() / 4);
    IdSink sink{ids};
    encode_into(text, sink);
    return ids;
}

std::size_t BPETokenizer::count(const std::string& text) const {
    CountSink sink;
    encode_into(text, sink);
    return sink.count;
}

std::string BPETokenizer::decode(const std::vector<int32_t>& ids) const {
    std::string out;
    for (const int32_t id : ids) {
        if (const auto token = id_to_token_.find(id)) out.append(*token);
    }
    return out;
}

template <class Sink>
void BPETokenizer::encode_into(std::string_view text, Sink& sink) const {
    if (!is_loaded()) {
        naive_word_count(text, sink);
        return;
    }
    MergeState state;  // reused by every pre-token of this call
    for_each_pre_token(text, [&](std::string_view word) { bpe_word(word, state, sink); });
}

// Numbers the whitespace-separated words 0, 1, 2, ... while nothing is loaded.
template <class Sink>
void BPETokenizer::naive_word_count(std::string_view text, Sink& sink) {
    uint32_t number = 0;
    bool in_word = false;
    for (const char c : text) {
        if (is_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            sink(static_cast<int32_t>(number++));
        }
    }
}

template <class Sink>
void BPETokenizer::bpe_word(std::string_view word, MergeState& state, Sink& sink) const {
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(word[i]); };

    if (merge_source_ == MergeSource::rank_file) {
        if (word.size() <= vocab_.max_key_length()) {
            if (const int32_t* id = vocab_.find(word)) {
                sink(*id);
                return;
            }
        }
        if (word.size() == 1) {
            sink(byte_ids_[byte_at(0)]);
            return;
        }
        state.reset(word.size());
        for (std::size_t i = 0; i < word.size(); ++i) {
            state.value(i) = static_cast<uint32_t>(byte_ids_[byte_at(i)]);
        }
        state.merge([&](uint32_t left, uint32_t right_end, uint32_t, uint32_t) {
            std::optional<PairMerge> merge;
            if (right_end - left > vocab_.max_key_length()) return merge;
            if (const int32_t* id = vocab_.find(word.substr(left, right_end - left))) {
                merge = PairMerge{*id, static_cast<uint32_t>(*id)};
            }
            return merge;
        });
        state.for_each_piece([&](uint32_t id) { sink(static_cast<int32_t>(id)); });
        return;
    }

    if (word.size() == 1 || pair_rules_.empty()) {
        for (std::size_t i = 0; i < word.size(); ++i) sink(symbol_ids_[byte_at(i)]);
        return;
    }
    state.reset(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) state.value(i) = byte_at(i);
    state.merge([&](uint32_t, uint32_t, uint32_t left_symbol, uint32_t right_symbol) {
        std::optional<PairMerge> merge;
        if (const PairMerge* rule = pair_rules_.find(pair_key(left_symbol, right_symbol))) {
            merge = *rule;
        }
        return merge;
    });
    state.for_each_piece([&](uint32_t symbol) { sink(symbol_ids_[symbol]); });
}

// A piece only ever holds a single byte or the bytes of a merge's two parts joined, so
// those strings are the symbols; pairs whose parts can never occur are left out.
void BPETokenizer::build_merge_rules() {
    ByteStringMap symbols;
    std::vector<std::string_view> symbol_bytes;
    std::string joined;
    symbols.reserve(256 + merges_.size());
    const auto intern = [&](std::string_view bytes) {
        if (symbols.find(bytes) == nullptr) {
            symbols.assign(bytes, static_cast<int32_t>(symbol_bytes.size()));
            symbol_bytes.push_back(bytes);
        }
    };
    std::string single_bytes(256, '\0');
    for (int b = 0; b < 256; ++b) {
        single_bytes[b] = static_cast<char>(b);
        intern(std::string_view(single_bytes).substr(b, 1));
    }
    std::vector<std::string> joined_parts;
    joined_parts.reserve(merges_.size());
    for (const auto& [pair, rank] : merges_) {
        joined_parts.push_back(pair.first + pair.second);
        intern(joined_parts.back());
    }
    symbol_ids_.assign(symbol_bytes.size(), 0);
    for (std::size_t symbol = 0; symbol < symbol_bytes.size(); ++symbol) {
        if (const int32_t* id = vocab_.find(symbol_bytes[symbol])) symbol_ids_[symbol] = *id;
    }
    pair_rules_.reserve(merges_.size());
    std::size_t index = 0;
    for (const auto& [pair, rank] : merges_) {
        const int32_t* left = symbols.find(pair.first);
        const int32_t* right = symbols.find(pair.second);
        const int32_t* merged = symbols.find(joined_parts[index++]);
        if (left == nullptr || right == nullptr) continue;
        pair_rules_.assign(pair_key(*left, *right),
                           PairMerge{rank, static_cast<uint32_t>(*merged)});
    }
}

}  // namespace vellum
