#pragma once
// WordCache: the ids of pre-tokens already encoded, kept from one call to the next.
//
// Real text repeats its words heavily, within one text and across the texts of a corpus,
// and a table that stays in cache beats redoing their lookups and merges: after the
// first few texts nearly every pre-token is found here. Only pre-tokens of up to
// kMaxLength bytes are kept.
//
// A call works with two caches of its vocabulary (LeasedWordCache). One is shared by
// every thread and never changes once made, so any number of threads read it at once;
// the other belongs to the calling thread (a lease the thread keeps from call to call),
// so it is written without a lock, and takes the words the shared one lacks. A call
// takes no lock at all once its thread holds a lease for the vocabulary: it finds the
// lease among its thread's few, and checks with one atomic read that the shared cache
// it saw is still the newest. A thread keeps leases for kThreadLeases vocabularies, the
// ones used last; a lease it gives up (when the thread ends, when it needs the room, or
// when its vocabulary is dropped) goes back to a process-wide pool, which keeps up to
// kIdleCaches own caches, the ones given back last, for the next thread that needs one
// for that vocabulary (the threads of a batch start and end with it). A full own cache
// starts over empty, so the memory held stays bounded and a cache follows the text.
//
// Publishing makes a thread's own words shared. A full own cache becomes the shared
// cache if that is smaller, by a move, in whichever call fills it; so does an own cache
// given up (when its thread ends, or its lease makes room for another vocabulary). A
// copy, the shared cache with the own words it lacks added, up to the same limits, is
// made only where it takes no call's time that matters: when a lease is given up, or at
// the end of a call over at least kPublishingBytes of text, which takes longer than the
// copy; and then only once the own cache holds enough new words. Many threads then warm
// one cache together instead of one each, and keep one copy of the common words between
// them in the processor's caches. Once full, a shared cache is replaced only by a
// promotion of an own cache as full.
//
// The ids kept for a pre-token are the ones the vocabulary gives it, so a cache can
// change how fast a call is and never what it returns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tokenizer/flat_map.h"

namespace vellum {

class WordCache {
public:
    static constexpr std::size_t kMaxLength = 255;
    static constexpr std::size_t kMaxEntries = 1 << 15;
    static constexpr std::size_t kMaxIds = 1 << 18;
    static constexpr std::size_t kMaxKeyBytes = 1 << 21;

    // Emits the ids of `word`, whose key words are `words`, if it is kept here.
    template <class Sink>
    [[gnu::always_inline]] bool emit_kept(std::string_view word, const KeyWords& words, Sink& sink) const {
        const int32_t* found = spans_.find(word, words);
        if (found == nullptr) return false;
        if (*found >= 0) {
            sink(*found);
        } else {
            const Span span = span_of(*found);
            sink.append(ids_.data() + span.offset, span.length);
        }
        return true;
    }

    // Emits the ids of `word` (at most kMaxLength bytes) from the cache, or computes them
    // with `encode_word(word, words, sink)`, emits them and keeps them.
    template <class Sink, class EncodeWord>
    void emit(std::string_view word, const KeyWords& words, Sink& sink, EncodeWord&& encode_word) {
        if (emit_kept(word, words, sink)) return;
        if (!has_room(word.size())) clear();
        add(word, words, sink, encode_word);
    }

    // Whether `add` may keep a word of this length without going past the limits.
    bool has_room(std::size_t word_length) const noexcept { return fits(word_length); }

    // Computes, emits and keeps the ids of `word`, which is not kept yet; has_room must
    // hold for it.
    template <class Sink, class EncodeWord>
    void add(std::string_view word, const KeyWords& words, Sink& sink, EncodeWord&& encode_word) {
        key_bytes_ += word.size();
        const std::size_t offset = ids_.size();
        Collect collect{ids_};
        encode_word(word, words, collect);
        const std::size_t length = ids_.size() - offset;
        sink.append(ids_.data() + offset, length);
        keep(word, words, offset, length);
    }

    std::size_t size() const noexcept { return spans_.size(); }
    // Whether no pre-token of the longest kept length would fit.
    bool full() const noexcept { return !fits(kMaxLength); }
    // `base`'s entries and then those of `more` that it lacks, as far as they fit.
    static WordCache merged(const WordCache* base, const WordCache& more);

    void clear();

private:
    struct Collect {
        std::vector<int32_t>& ids;
        void operator()(int32_t id) { ids.push_back(id); }
    };

    struct Span {
        std::size_t offset;
        std::size_t length;
    };
    // The ids_ of a map value that is not an id (see below).
    static Span span_of(int32_t value) noexcept {
        const auto packed = ~static_cast<uint32_t>(value);
        return {packed >> kLengthBits, packed & ((1u << kLengthBits) - 1)};
    }

    bool fits(std::size_t word_length) const noexcept {
        return spans_.size() < kMaxEntries && ids_.size() + kMaxLength <= kMaxIds &&
               key_bytes_ + word_length <= kMaxKeyBytes;
    }
    // Records the ids_[offset, offset + length) of `word`, just appended.
    void keep(std::string_view word, const KeyWords& words, std::size_t offset, std::size_t length) {
        if (length == 1 && ids_[offset] >= 0) {
            const int32_t id = ids_[offset];
            ids_.resize(offset);
            spans_.assign(word, words, id);
        } else {
            spans_.assign(word, words, static_cast<int32_t>(~static_cast<uint32_t>(offset << kLengthBits | length)));
        }
    }

    // The map's value is the id itself for a pre-token of one id (most of them), which
    // then needs no second lookup, or else the bits flipped of its span, packed: a
    // pre-token of at most kMaxLength bytes has at most that many ids, and the cache
    // holds at most kMaxIds of them. A flipped span is negative, an id here never is.
    static constexpr unsigned kLengthBits = 8;
    static_assert(kMaxLength < (1u << kLengthBits));
    static_assert(kMaxIds < (1u << (31 - kLengthBits)));

    ByteStringMap spans_;  // pre-token -> its id, or ~(offset << kLengthBits | length) into ids_
    std::vector<int32_t> ids_;
    std::size_t key_bytes_ = 0;  // bytes of the pre-tokens kept
};

// Names a vocabulary to the per-thread caches. Copies share the name, since equal
// vocabularies give equal ids; an object moved from is left with a new one, so that
// whatever it holds next never meets the old entries.
class CacheOwner {
public:
    CacheOwner() noexcept : id_(next_id()) {}
    CacheOwner(const CacheOwner&) = default;
    CacheOwner& operator=(const CacheOwner&) = default;
    CacheOwner(CacheOwner&& other) noexcept : id_(other.id_) { other.id_ = next_id(); }
    CacheOwner& operator=(CacheOwner&& other) noexcept {
        id_ = other.id_;
        other.id_ = next_id();
        return *this;
    }

    uint64_t id() const noexcept { return id_; }

private:
    static uint64_t next_id() noexcept;
    uint64_t id_;
};

struct WordCacheLease;  // word_cache.cpp

// The caches one call works with: its thread's lease for the vocabulary, held while the
// call runs. A call of the same thread that starts while another is still running (it
// cannot, in this library, but nothing relies on that) works with a cache of its own.
class LeasedWordCache {
public:
    static constexpr std::size_t kPublishingBytes = 64 * 1024;

    // `text_bytes`: how much text the call goes through, which decides whether it may
    // publish when it ends.
    LeasedWordCache(const CacheOwner& owner, std::size_t text_bytes);
    ~LeasedWordCache();
    LeasedWordCache(const LeasedWordCache&) = delete;
    LeasedWordCache& operator=(const LeasedWordCache&) = delete;

    // WordCache::emit over the shared cache, then the call's own; pre-tokens of a text
    // that ends at `text_end`, and longer than kMaxLength, are just encoded.
    template <class Sink, class EncodeWord>
    [[gnu::always_inline]] void emit(std::string_view word, const char* text_end, Sink& sink,
                                     EncodeWord&& encode_word) {
        if (word.size() > WordCache::kMaxLength) {
            encode_word(word, key_words(word), sink);
            return;
        }
        const KeyWords words = key_words_within(word, text_end);
        if (shared_ != nullptr && shared_->emit_kept(word, words, sink)) return;
        if (own_->emit_kept(word, words, sink)) return;
        if (!own_->has_room(word.size())) [[unlikely]] make_room();
        own_->add(word, words, sink, encode_word);
    }

private:
    // The own cache is full: it becomes the shared cache if that is smaller (a move, no
    // copy), and the call goes on with an empty one; otherwise it starts over empty.
    void make_room();

    const WordCache* shared_ = nullptr;  // null until a thread has published one
    WordCache* own_ = nullptr;
    WordCacheLease* lease_ = nullptr;    // null when the call works with `spare_`
    std::unique_ptr<WordCache> spare_;
    bool may_publish_ = false;
};

inline constexpr std::size_t kIdleCaches = 8;
inline constexpr std::size_t kThreadLeases = 2;

// Frees the idle caches and the shared cache of a vocabulary that goes away; each
// thread's lease for it is given up at that thread's next call.
void drop_word_caches(const CacheOwner& owner) noexcept;

}  // namespace vellum
