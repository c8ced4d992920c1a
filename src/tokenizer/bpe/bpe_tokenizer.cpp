#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>
#include <limits>

#include "tokenizer/bpe/bpe_tokenizer.h"

#include "tokenizer/huge_pages.h"
#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/words.h"

namespace vellum {

namespace {

// Writes the ids through a pointer into `ids`, whose size runs ahead of the ids written
// by up to kAhead items, so that a word's few ids are plain stores with no size to update
// in the vector; finish() trims the size to the ids written. The vector grows itself, so
// that a long text's ids land on huge pages.
class IdSink {
public:
    explicit IdSink(std::vector<int32_t>& ids) : ids_(ids), out_(ids.data() + ids.size()), limit_(out_) {}

    [[gnu::always_inline]] void operator()(int32_t id) {
        if (out_ == limit_) [[unlikely]] make_room(1);
        *out_++ = id;
    }
    [[gnu::always_inline]] void append(const int32_t* first, std::size_t n) {
        if (static_cast<std::size_t>(limit_ - out_) < n) [[unlikely]] make_room(n);
        std::memcpy(out_, first, n * sizeof(int32_t));
        out_ += n;
    }
    // The first n (at most kInline) of `first`, which holds kInline readable ids.
    template <std::size_t kInline>
    [[gnu::always_inline]] void append_inline(const int32_t (&first)[kInline], std::size_t n) {
        if (static_cast<std::size_t>(limit_ - out_) < kInline) [[unlikely]] make_room(kInline);
        std::memcpy(out_, first, sizeof(first));
        out_ += n;
    }
    void finish() { ids_.resize(static_cast<std::size_t>(out_ - ids_.data())); }

private:
    static constexpr std::size_t kAhead = 16384;

    [[gnu::noinline]] void make_room(std::size_t n) {
        const std::size_t written = static_cast<std::size_t>(out_ - ids_.data());
        const std::size_t needed = written + n;
        // Grown only when the room reserved for the text is used up: a short text's sink
        // must not allocate and zero a whole stretch.
        if (needed > ids_.capacity()) huge_pages::reserve(ids_, std::max(needed, 2 * ids_.capacity()));
        // Sized up only a stretch at a time: the zeroing then warms the lines just
        // before the ids are written to them.
        ids_.resize(std::min(ids_.capacity(), written + std::max(n, kAhead)));
        out_ = ids_.data() + written;
        limit_ = ids_.data() + ids_.size();
    }

    std::vector<int32_t>& ids_;
    int32_t* out_;
    int32_t* limit_;
};

struct CountSink {
    std::size_t count = 0;
    void operator()(int32_t) { ++count; }
    void append(const int32_t*, std::size_t n) { count += n; }
    template <std::size_t kInline>
    void append_inline(const int32_t (&)[kInline], std::size_t n) {
        count += n;
    }
};

// Whether at least a quarter of the first 4 KiB of `text` (of at least 256 bytes) are
// bytes from 0x80 up: a sample enough to tell text of other scripts.
bool mostly_other_scripts(std::string_view text) noexcept {
    if (text.size() < 256) return false;
    const std::size_t sample = std::min<std::size_t>(text.size(), 4096) / 8 * 8;
    std::size_t high = 0;
    for (std::size_t i = 0; i < sample; i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high += static_cast<std::size_t>(__builtin_popcountll(word & 0x8080808080808080ull));
    }
    return high * 4 >= sample;
}

}  // namespace

BPETokenizer::BPETokenizer(BpeVocabulary vocabulary, Splitter splitter)
    : BPETokenizer(std::move(vocabulary), std::move(splitter), std::nullopt, false) {}

BPETokenizer::~BPETokenizer() { drop_word_caches(cache_owner_); }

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
        list_rules_ = ListMergeRules(vocab_, merges_);
    }
}

// Room for an id per 2.5 bytes, more than the real text of the benchmarks needs (cl100k_base
// gives one per 2.8 bytes of text in other scripts), so that its ids are not copied to
// grow; room never written holds no memory.
static std::size_t ids_to_reserve(std::size_t text_bytes) noexcept { return text_bytes / 5 * 2 + 16; }

std::vector<int32_t> BPETokenizer::encode(std::string_view text) const {
    std::vector<int32_t> ids;
    huge_pages::reserve(ids, ids_to_reserve(text.size()));
    IdSink sink(ids);
    encode_into(text, sink, nullptr);
    sink.finish();
    return ids;
}

std::vector<int32_t> BPETokenizer::encode(std::string_view text, const SpecialSelection& special) const {
    std::vector<int32_t> ids;
    huge_pages::reserve(ids, ids_to_reserve(text.size()));
    IdSink sink(ids);
    encode_into(text, sink, special.matcher_.get());
    sink.finish();
    return ids;
}

std::size_t BPETokenizer::count(std::string_view text) const {
    CountSink sink;
    encode_into(text, sink, nullptr);
    return sink.count;
}

std::size_t BPETokenizer::count(std::string_view text, const SpecialSelection& special) const {
    CountSink sink;
    encode_into(text, sink, special.matcher_.get());
    return sink.count;
}

std::string BPETokenizer::decode(const std::vector<int32_t>& ids) const {
    std::string out;
    for (const int32_t id : ids) {
        if (const auto token = id_to_token_.find(id)) out.append(*token);
    }
    return out;
}

void BPETokenizer::add_special_tokens(std::vector<AddedToken> tokens, SpecialUse use) {
    if (use != SpecialUse::allowed_only) {
        for (const AddedToken& token : tokens) {
            // A token of the vocabulary keeps its own bytes, as the peers decode it.
            if (!token.content.empty() && !id_to_token_.find(token.id)) id_to_token_.assign(token.id, token.content);
        }
    }
    special_tokens_ = tokens;
    if (use == SpecialUse::file_declared && !tokens.empty()) {
        declared_special_ = true;
        std::vector<AddedToken> raw;
        std::vector<AddedToken> normalized;
        for (const AddedToken& token : tokens) (token.normalized ? normalized : raw).push_back(token);
        if (normalizer_) {
            stretch_prefix_space_ = normalizer_->has(Normalizer::Step::prefix_space);
            Normalizer rest = normalizer_->without(Normalizer::Step::prefix_space);
            if (!rest.empty()) stretch_normalizer_ = std::move(rest);
        }
        std::vector<std::string> patterns;
        for (const AddedToken& token : normalized) {
            patterns.push_back(stretch_normalizer_ ? stretch_normalizer_->apply(token.content) : token.content);
        }
        raw_added_ = AddedTokenMatcher(std::move(raw));
        normalized_added_ = AddedTokenMatcher(std::move(normalized), patterns);
        return;
    }
    auto all = std::make_shared<const AddedTokenMatcher>(std::move(tokens));
    if (!all->empty()) all_special_ = std::move(all);
}

BPETokenizer::SpecialSelection BPETokenizer::select_special(const AllowedSpecial& allowed) const {
    SpecialSelection selection;
    if (allowed.none()) return selection;
    std::vector<AddedToken> chosen;
    for (const std::string& name : allowed.names) {
        const auto known = std::find_if(special_tokens_.begin(), special_tokens_.end(),
                                        [&](const AddedToken& token) { return token.content == name; });
        if (known == special_tokens_.end()) {
            throw std::invalid_argument("allowed_special names " + text_for_message(name) +
                                        ", which is not a special token of this tokenizer");
        }
        chosen.push_back(*known);
    }
    // The file's own matching runs in every call; the names were only checked.
    if (declared_special_) return selection;
    if (allowed.all) {
        selection.matcher_ = all_special_;
    } else {
        auto matcher = std::make_shared<const AddedTokenMatcher>(std::move(chosen));
        if (!matcher->empty()) selection.matcher_ = std::move(matcher);
    }
    return selection;
}

template <class Sink>
void BPETokenizer::encode_into(std::string_view text, Sink& sink, const AddedTokenMatcher* special) const {
    if (!is_loaded()) {
        naive_word_count(text, sink);
        return;
    }
    if (declared_special_) {
        std::visit([&](const auto& split) { encode_declared(split, text, sink); }, splitter_);
        return;
    }
    if (normalizer_) {
        const std::string normalized = normalizer_->apply(text);
        std::visit([&](const auto& split) { encode_split(split, std::string_view(normalized), sink, special); },
                   splitter_);
        return;
    }
    std::visit([&](const auto& split) { encode_split(split, text, sink, special); }, splitter_);
}

template <class Split, class Sink>
void BPETokenizer::encode_split(const Split& split, std::string_view text, Sink& sink,
                                const AddedTokenMatcher* special) const {
    MergeState state;  // reused by every pre-token of this call
    LeasedWordCache cache(cache_owner_, text.size());
    const char* const text_end = text.data() + text.size();
    const auto encode_word = [&](std::string_view word, const KeyWords& words, auto& word_sink) {
        bpe_word(word, words, state, word_sink);
    };
    const auto emit_word = [&](std::string_view word) __attribute__((always_inline)) {
        if (!from_byte_tables(word, sink)) cache.emit(word, text_end, sink, encode_word);
    };
    // In text of other scripts, whose words are long and many, most probes miss the
    // processor's caches. There the pre-tokens are taken kAhead at a time: the scan
    // records each one with its key words and starts fetching its cache line, then they
    // are emitted in order, so the misses overlap instead of each stalling the scan. In
    // ASCII text the hits are too many for the detour to pay.
    struct Pending {
        const char* data;
        std::size_t size;
        KeyWords words;  // for pre-tokens of more than two bytes
    };
    constexpr std::size_t kAhead = 16;
    Pending pending[kAhead];
    std::size_t waiting = 0;
    const auto emit_pending = [&]() __attribute__((noinline)) {
        for (std::size_t i = 0; i < waiting; ++i) {
            const std::string_view word(pending[i].data, pending[i].size);
            if (word.size() > 2) {
                cache.emit(word, pending[i].words, sink, encode_word);
            } else {
                emit_word(word);
            }
        }
        waiting = 0;
    };
    const auto encode_stretch = [&](std::string_view stretch) {
        if (!mostly_other_scripts(stretch)) {
            split.for_each_piece(stretch, emit_word);
            return;
        }
        split.for_each_piece(stretch, [&](std::string_view word) __attribute__((always_inline)) {
            Pending& next = pending[waiting++];
            next.data = word.data();
            next.size = word.size();
            if (word.size() > 2) {
                next.words = key_words_within(word, text_end);
                cache.prefetch(next.words);
            }
            if (waiting == kAhead) emit_pending();
        });
        emit_pending();
    };
    if (special == nullptr) {
        encode_stretch(text);
    } else {
        special->split(text, encode_stretch, [&](int32_t id) { sink(id); });
    }
}

// The stages of HF's added-token extraction, each on the stretches the one before left.
template <class Split, class Sink>
void BPETokenizer::encode_declared(const Split& split, std::string_view text, Sink& sink) const {
    const auto emit_id = [&](int32_t id) { sink(id); };
    std::string prefixed;
    const auto pre_tokenize = [&](std::string_view stretch) {
        if (stretch_prefix_space_ && stretch.front() != ' ') {
            prefixed.assign(1, ' ').append(stretch);
            encode_split(split, std::string_view(prefixed), sink, nullptr);
        } else {
            encode_split(split, stretch, sink, nullptr);
        }
    };
    const auto normalize = [&](std::string_view stretch) {
        if (!stretch_normalizer_) {
            normalized_added_.split(stretch, pre_tokenize, emit_id);
            return;
        }
        const std::string normalized = stretch_normalizer_->apply(stretch);
        normalized_added_.split(normalized, pre_tokenize, emit_id);
    };
    raw_added_.split(text, normalize, emit_id);
}

// Pre-tokens of one byte, and for a rank file those of two bytes that are a token, are
// a third of real text; their ids come straight from the byte tables, as bpe_word would
// give them. Returns false for any other pre-token.
template <class Sink>
[[gnu::always_inline]] inline bool BPETokenizer::from_byte_tables(std::string_view word, Sink& sink) const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(word[i]); };
    if (word.size() == 1) {
        sink(merge_rule_ == MergeRule::rank_file ? byte_ids_[byte(0)] : list_rules_.byte_id(byte(0)));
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
        if (word.size() <= vocab_.max_key_length() && token_filter_.may_contain(words.hash)) {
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
        for (const char byte : word) sink(list_rules_.byte_id(static_cast<unsigned char>(byte)));
    } else {
        list_rules_.merge(word, state);
        state.for_each_piece([&](uint32_t symbol) { sink(list_rules_.id_of(symbol)); });
    }
}

// With ignore_merges, the id of a pre-token that is a token; else nullptr.
const int32_t* BPETokenizer::whole_token(std::string_view word, const KeyWords& words) const {
    if (!ignore_merges_ || word.size() > vocab_.max_key_length()) return nullptr;
    return vocab_.find(word, words);
}

// The single bytes and pairs of bytes that are tokens, with the ids vocab_ gives them;
// and whether an id always names one byte string, with every byte a token of its own
// (the ids then stand for the pieces of a merge). Only ids up to a few times the token
// count are tracked, which covers every real vocabulary; others just do without.
void BPETokenizer::build_byte_tables() {
    byte_ids_.assign(256, 0);
    byte_pair_ids_.assign(256 * 256, kNoPairToken);
    std::vector<bool> byte_seen(256, false);
    const std::size_t id_limit = 4 * vocab_.size() + 1024;
    std::vector<bool> id_seen(id_limit, false);
    bool injective = true;
    vocab_.for_each([&](std::string_view token, int32_t id) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(token[i]); };
        if (token.size() == 1) {
            byte_ids_[byte(0)] = id;
            byte_seen[byte(0)] = true;
        }
        if (token.size() == 2) {
            byte_pair_ids_[byte(0) << 8 | byte(1)] = id;
            if (id == kNoPairToken) pair_id_may_be_max_ = true;
        }
        if (id < 0 || static_cast<std::size_t>(id) >= id_limit || id_seen[static_cast<std::size_t>(id)]) {
            injective = false;
        } else {
            id_seen[static_cast<std::size_t>(id)] = true;
        }
    });
    ids_name_their_bytes_ = injective && std::find(byte_seen.begin(), byte_seen.end(), false) == byte_seen.end();
    token_filter_ = TokenFilter(vocab_);
}

}  // namespace vellum
