#include <algorithm>
#include <utility>
#include <variant>
#include <limits>

#include "tokenizer/bpe/bpe_tokenizer.h"
#include "tokenizer/words.h"

namespace vellum {

namespace {

struct IdSink {
    std::vector<int32_t>& ids;
    void operator()(int32_t id) { ids.push_back(id); }
    void append(const int32_t* first, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ids.push_back(first[i]);
    }
};

struct CountSink {
    std::size_t count = 0;
    void operator()(int32_t) { ++count; }
    void append(const int32_t*, std::size_t n) { count += n; }
};

// The ids of the distinct short pre-tokens of one call. Real text repeats its words
// heavily, and a small table that stays in cache beats redoing their lookups and
// merges. Nothing outlives the call.
class PreTokenMemo {
public:
    static constexpr std::size_t kMaxLength = 32;
    static constexpr std::size_t kMaxEntries = 1 << 16;

    // Sized for the distinct words a text of this length tends to hold, so that the
    // table seldom grows while it fills.
    explicit PreTokenMemo(std::string_view text) : text_end_(text.data() + text.size()) {
        const std::size_t expected = std::min(kMaxEntries, text.size() / 64);
        spans_.reserve(expected);
        ids_.reserve(expected * 2);
    }

    // Emits the ids of `word`, a pre-token of the text, from the memo, or computes them
    // with `encode_word(word, its key words, sink)`, emits them and remembers them.
    template <class Sink, class EncodeWord>
    void emit(std::string_view word, Sink& sink, EncodeWord&& encode_word) {
        if (word.size() > kMaxLength) {
            encode_word(word, key_words(word), sink);
            return;
        }
        const KeyWords words = key_words_within(word, text_end_);
        if (const int32_t* span = spans_.find(word, words)) {
            const auto packed = static_cast<uint32_t>(*span);
            sink.append(ids_.data() + (packed >> kLengthBits), packed & ((1u << kLengthBits) - 1));
            return;
        }
        const std::size_t offset = ids_.size();
        IdSink remember{ids_};
        encode_word(word, words, remember);
        const std::size_t length = ids_.size() - offset;
        sink.append(ids_.data() + offset, length);
        if (spans_.size() < kMaxEntries) {
            spans_.assign(word, words, static_cast<int32_t>(offset << kLengthBits | length));
        } else {
            ids_.resize(offset);
        }
    }

private:
    // A span is packed into the map's value: a pre-token of at most kMaxLength bytes has
    // at most that many ids, and the memo holds at most kMaxEntries * kMaxLength ids.
    static constexpr unsigned kLengthBits = 6;
    static_assert(kMaxLength < (1u << kLengthBits));
    static_assert(kMaxEntries * kMaxLength < (1u << (31 - kLengthBits)));

    const char* text_end_;
    ByteStringMap spans_;  // pre-token -> offset << kLengthBits | length, into ids_
    std::vector<int32_t> ids_;
};

uint64_t pair_key(uint32_t left, uint32_t right) { return (uint64_t{left} << 32) | right; }

}  // namespace

BPETokenizer::BPETokenizer(BpeVocabulary vocabulary, Splitter splitter)
    : BPETokenizer(std::move(vocabulary), std::move(splitter), std::nullopt, false) {}

BPETokenizer::BPETokenizer(BpeVocabulary vocabulary, Splitter splitter, std::optional<Normalizer> normalizer,
                           bool ignore_merges)
    : vocab_(std::move(vocabulary.vocab)),
      id_to_token_(std::move(vocabulary.id_to_token)),
      merges_(std::move(vocabulary.merges)),
      merge_rule_(vocabulary.rule),
      splitter_(std::move(splitter)),
      normalizer_(std::move(normalizer)),
      ignore_merges_(ignore_merges) {
    if (merge_rule_ == MergeRule::rank_file) {
        build_byte_tables();
    } else {
        build_merge_rules();
    }
}

std::vector<int32_t> BPETokenizer::encode(const std::string& text) const {
    std::vector<int32_t> ids;
    ids.reserve(text.size() / 3);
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
    if (normalizer_) {
        const std::string normalized = normalizer_->apply(text);
        std::visit([&](const auto& split) { encode_split(split, std::string_view(normalized), sink); }, splitter_);
        return;
    }
    std::visit([&](const auto& split) { encode_split(split, text, sink); }, splitter_);
}

template <class Split, class Sink>
void BPETokenizer::encode_split(const Split& split, std::string_view text, Sink& sink) const {
    MergeState state;  // reused by every pre-token of this call
    PreTokenMemo memo(text);
    const auto encode_word = [&](std::string_view word, const KeyWords& words, auto& word_sink) {
        bpe_word(word, words, state, word_sink);
    };
    split.for_each_piece(text, [&](std::string_view word) {
        if (!from_byte_tables(word, sink)) memo.emit(word, sink, encode_word);
    });
}

// Pre-tokens of one byte, and for a rank file those of two bytes that are a token, are
// a third of real text; their ids come straight from the byte tables, as bpe_word would
// give them. Returns false for any other pre-token.
template <class Sink>
bool BPETokenizer::from_byte_tables(std::string_view word, Sink& sink) const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(word[i]); };
    if (word.size() == 1) {
        sink(merge_rule_ == MergeRule::rank_file ? byte_ids_[byte(0)] : symbol_ids_[byte(0)]);
        return true;
    }
    if (word.size() == 2 && merge_rule_ == MergeRule::rank_file) {
        // INT32_MAX marks no token here, yet a token may carry it: bpe_word settles that.
        const int32_t id = byte_pair_ids_[byte(0) << 8 | byte(1)];
        if (id == kNoPairToken) return false;
        sink(id);
        return true;
    }
    return false;
}

// Numbers the whitespace-separated words 0, 1, 2, ... while nothing is loaded.
template <class Sink>
void BPETokenizer::naive_word_count(std::string_view text, Sink& sink) {
    uint32_t number = 0;
    for_each_word(text, [&](std::string_view) { sink(static_cast<int32_t>(number++)); });
}

// For a rank file, a pre-token that is a token is that token alone, by the format's rule.
// A merge list without merges leaves one id per byte.
template <class Sink>
void BPETokenizer::bpe_word(std::string_view word, const KeyWords& words, MergeState& state, Sink& sink) const {
    if (merge_rule_ == MergeRule::rank_file) {
        if (word.size() <= vocab_.max_key_length()) {
            if (const int32_t* id = vocab_.find(word, words)) {
                sink(*id);
                return;
            }
        }
        merge_by_ranks(word, state);
        state.for_each_piece([&](uint32_t id) { sink(static_cast<int32_t>(id)); });
    } else if (const int32_t* whole = whole_token(word, words)) {
        sink(*whole);
    } else if (merges_.empty()) {
        for (const char byte : word) sink(symbol_ids_[static_cast<unsigned char>(byte)]);
    } else {
        merge_by_list(word, state);
        state.for_each_piece([&](uint32_t symbol) { sink(symbol_ids_[symbol]); });
    }
}

// With ignore_merges, the id of a pre-token that is a token; else nullptr.
const int32_t* BPETokenizer::whole_token(std::string_view word, const KeyWords& words) const {
    if (!ignore_merges_ || word.size() > vocab_.max_key_length()) return nullptr;
    return vocab_.find(word, words);
}

// Two pieces merge when their bytes join into a token; the token's rank is its id.
void BPETokenizer::merge_by_ranks(std::string_view word, MergeState& state) const {
    state.reset(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        state.value(i) = static_cast<uint32_t>(byte_ids_[static_cast<unsigned char>(word[i])]);
    }
    state.merge([&](uint32_t left, uint32_t right_end, uint32_t, uint32_t) {
        const std::size_t length = right_end - left;
        const int32_t* found = nullptr;
        if (length == 2) {
            const int32_t& id = byte_pair_ids_[static_cast<unsigned char>(word[left]) << 8 |
                                               static_cast<unsigned char>(word[left + 1])];
            // INT32_MAX marks no token here, yet a token may carry it: vocab_ settles that.
            found = id != kNoPairToken ? &id : vocab_.find(word.substr(left, 2));
        } else if (length <= vocab_.max_key_length()) {
            found = vocab_.find(word.substr(left, length));
        }
        return found == nullptr ? kNoMerge : PairMerge{*found, static_cast<uint32_t>(*found)};
    });
}

// Pieces are symbols; a pair merges by the rule of merges_ for its two symbols.
void BPETokenizer::merge_by_list(std::string_view word, MergeState& state) const {
    state.reset(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) state.value(i) = static_cast<unsigned char>(word[i]);
    state.merge([&](uint32_t, uint32_t, uint32_t left_symbol, uint32_t right_symbol) {
        if ((left_symbol | right_symbol) < 256) return byte_pair_rules_[left_symbol << 8 | right_symbol];
        const PairMerge* rule = pair_rules_.find(pair_key(left_symbol, right_symbol));
        return rule == nullptr ? kNoMerge : *rule;
    });
}

// A piece only ever holds a single byte or the bytes of a merge's two parts joined, so
// those strings are the symbols; pairs whose parts can never occur are left out.
void BPETokenizer::build_merge_rules() {
    ByteStringMap symbols;  // the bytes of each symbol -> the symbol
    symbols.reserve(256 + merges_.size());
    symbol_ids_.clear();
    const auto intern = [&](std::string_view bytes) {
        if (const int32_t* symbol = symbols.find(bytes)) return *symbol;
        const auto symbol = static_cast<int32_t>(symbol_ids_.size());
        symbols.assign(bytes, symbol);
        const int32_t* id = vocab_.find(bytes);
        symbol_ids_.push_back(id == nullptr ? 0 : *id);
        return symbol;
    };
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        intern(std::string_view(&byte, 1));
    }
    std::vector<int32_t> merged_symbols;
    merged_symbols.reserve(merges_.size());
    std::string joined;
    for (const BpeMerge& merge : merges_) {
        joined.assign(merge.left).append(merge.right);
        merged_symbols.push_back(intern(joined));
    }

    pair_rules_.reserve(merges_.size());
    byte_pair_rules_.assign(256 * 256, kNoMerge);
    for (std::size_t i = 0; i < merges_.size(); ++i) {
        const int32_t* left = symbols.find(merges_[i].left);
        const int32_t* right = symbols.find(merges_[i].right);
        if (left == nullptr || right == nullptr) continue;
        const PairMerge rule{merges_[i].rank, static_cast<uint32_t>(merged_symbols[i])};
        if ((*left | *right) < 256) {
            byte_pair_rules_[*left << 8 | *right] = rule;
        } else {
            pair_rules_.assign(pair_key(*left, *right), rule);
        }
    }
}

// The single bytes and pairs of bytes that are tokens, with the ids vocab_ gives them.
void BPETokenizer::build_byte_tables() {
    byte_ids_.assign(256, 0);
    byte_pair_ids_.assign(256 * 256, kNoPairToken);
    vocab_.for_each([&](std::string_view token, int32_t id) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(token[i]); };
        if (token.size() == 1) byte_ids_[byte(0)] = id;
        if (token.size() == 2) byte_pair_ids_[byte(0) << 8 | byte(1)] = id;
    });
}

}  // namespace vellum
