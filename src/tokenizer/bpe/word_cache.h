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
// for that vocabulary (the threads of a batch start and end with it). Every cache grows
// as it takes words, all of them together up to the process's bound in bytes
// (set_word_cache_limit): a whole corpus's words fit, and a second pass over a text
// finds all of them. An own cache that cannot grow starts over empty, so the memory held
// stays bounded and a cache follows the text.
//
// Publishing makes a thread's own words shared. A full own cache becomes the shared
// cache if that is smaller, by a move, in whichever call fills it; so does an own cache
// given up (when its thread ends, or its lease makes room for another vocabulary). A
// copy is made only where it takes no call's time that matters: when a lease is given up, or at
// the end of a call over at least kPublishingBytes of text, which takes longer than the
// copy; and then only once the own cache holds enough new words, into a copy of the
// shared cache with the own words it lacks added (while nothing is shared yet, the own
// cache itself becomes the shared one, by a move). Many threads then warm
// one cache together instead of one each, and keep one copy of the common words between
// them in the processor's caches. A copy that the bound has no room for is not made.
// Once full, a shared cache is replaced only by a promotion of a larger own cache.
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
    // Ids kept in a word's own entry; a word of more keeps them in ids_.
    static constexpr std::size_t kInlineIds = 3;

    WordCache() noexcept = default;
    WordCache(const WordCache&) = delete;
    WordCache& operator=(const WordCache&) = delete;
    ~WordCache();

    // Emits the ids of `word`, whose key words are `words`, if it is kept here.
    template <class Sink>
    [[gnu::always_inline]] bool emit_kept(std::string_view word, const KeyWords& words, Sink& sink) const {
        const Entry* found = find(word, words);
        if (found == nullptr) return false;
        const std::size_t count = found->meta >> kCountShift & 0xFF;
        if constexpr (requires { sink.append_inline(found->ids, count); }) {
            // All the inline ids are copied, whatever their count: no branch on it.
            if (count <= kInlineIds) [[likely]] {
                sink.append_inline(found->ids, count);
                return true;
            }
        }
        if (count == 1) {
            sink(found->ids[0]);
        } else if (count <= kInlineIds) {
            sink.append(found->ids, count);
        } else {
            sink.append(ids_.data() + found->ids[0], count);
        }
        return true;
    }

    // Starts fetching the line where `words` would be found.
    void prefetch(const KeyWords& words) const noexcept { __builtin_prefetch(&entries_[words.hash & mask_]); }

    // Emits the ids of `word` (at most kMaxLength bytes) from the cache, or computes them
    // with `encode_word(word, words, sink)`, emits them and keeps them.
    template <class Sink, class EncodeWord>
    void emit(std::string_view word, const KeyWords& words, Sink& sink, EncodeWord&& encode_word) {
        if (emit_kept(word, words, sink)) return;
        if (!make_room(word.size())) clear();
        add(word, words, sink, encode_word);
    }

    // Whether `add` may keep a word of this length, growing the storage within the
    // process's bound (word_cache_limit) if need be. An empty cache always has room.
    bool make_room(std::size_t word_length) {
        return fits_now(word_length) || grow(word_length);
    }

    // Computes, emits and keeps the ids of `word`, which is not kept yet; make_room must
    // have held for it.
    template <class Sink, class EncodeWord>
    void add(std::string_view word, const KeyWords& words, Sink& sink, EncodeWord&& encode_word) {
        const std::size_t offset = ids_.size();
        Collect collect{ids_};
        encode_word(word, words, collect);
        const std::size_t count = ids_.size() - offset;
        sink.append(ids_.data() + offset, count);
        if (count > 0xFF || ids_.capacity() != ids_capacity_) [[unlikely]] {
            // More ids than an entry counts, or more than the room made: not kept.
            ids_.resize(offset);
            ids_capacity_ = ids_.capacity();
            recharge();
            return;
        }
        insert(word, words, offset, count);
    }

    std::size_t size() const noexcept { return size_; }
    // Bytes of storage held, all of it counted against word_cache_limit.
    std::size_t bytes() const noexcept { return charged_; }
    // Whether the bound keeps it from growing any further.
    bool full() const noexcept { return full_; }
    // A copy of `base` (if any) with the entries of `more` that it lacks, as far as the
    // bound lets it grow; null when not even `base` fits.
    static std::unique_ptr<WordCache> merged(const WordCache* base, const WordCache& more);
    // Adds the entries of `more` that this cache lacks, as far as the bound lets it grow.
    void take_missing(const WordCache& more);

    // Removes every entry and gives the storage back.
    void clear() noexcept;

    // An empty cache, never written: what a call reads before any cache is shared.
    static const WordCache& none() noexcept;

private:
    struct Collect {
        std::vector<int32_t>& ids;
        void operator()(int32_t id) { ids.push_back(id); }
        void append(const int32_t* first, std::size_t n) { ids.insert(ids.end(), first, first + n); }
    };

    // One entry per word, two to a cache line, so that a probe of a short word, which
    // holds its key and its few ids in the entry, reads one line. meta: 0 for a free
    // entry; else kPresent | a tag of the hash | the id count | the key's length.
    struct alignas(32) Entry {
        uint64_t first;   // key words of a key of up to 16 bytes; else the key's arena offset
        uint64_t second;  // ... and else the key's hash
        uint32_t meta;
        int32_t ids[kInlineIds];  // the ids, or ids[0] the offset of them in ids_
    };
    static_assert(sizeof(Entry) == 32);
    static constexpr uint32_t kPresent = 1u << 31;
    static constexpr unsigned kCountShift = 8;
    static constexpr unsigned kTagShift = 16;
    static constexpr uint32_t kMatchMask = ~(uint32_t{0xFF} << kCountShift);
    static constexpr std::size_t kFirstEntries = 1024;  // always granted, bound or not

    static uint32_t key_meta(std::string_view word, const KeyWords& words) noexcept {
        return kPresent | static_cast<uint32_t>(words.hash >> 49) << kTagShift | static_cast<uint32_t>(word.size());
    }

    [[gnu::always_inline]] const Entry* find(std::string_view word, const KeyWords& words) const noexcept {
        const uint32_t want = key_meta(word, words);
        for (std::size_t i = words.hash & mask_;; i = (i + 1) & mask_) {
            const Entry& entry = entries_[i];
            if ((entry.meta & kMatchMask) == want) {
                if (word.size() <= kInlineKeyLength) {
                    if (entry.first == words.first && entry.second == words.second) return &entry;
                } else if (entry.second == words.hash && long_key(entry) == word) {
                    return &entry;
                }
            } else if (entry.meta == 0) {
                return nullptr;
            }
        }
    }
    std::string_view long_key(const Entry& entry) const noexcept {
        return std::string_view(arena_.data() + entry.first, entry.meta & 0xFF);
    }

    bool fits_now(std::size_t word_length) const noexcept {
        return (size_ + 1) * 2 <= capacity_ && ids_.size() + kMaxLength <= ids_capacity_ &&
               (word_length <= kInlineKeyLength || arena_.size() + word_length <= arena_.capacity());
    }
    bool grow(std::size_t word_length);
    // Takes `ids_[offset, offset + count)`, just appended, as the ids of `word`.
    void insert(std::string_view word, const KeyWords& words, std::size_t offset, std::size_t count) noexcept;
    void place(const Entry& entry, uint64_t hash) noexcept;
    static uint64_t hash_of(const Entry& entry) noexcept;
    bool resize_entries(std::size_t capacity) noexcept;
    // Brings charged_ to the storage held, counting the difference against the bound.
    void recharge() noexcept;

    static const Entry kNoEntries[1];
    Entry* entries_ = const_cast<Entry*>(kNoEntries);  // capacity_ of them, a power of two
    std::size_t capacity_ = 0;                         // 0 while entries_ is kNoEntries
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::vector<int32_t> ids_;       // ids of the words of more than kInlineIds
    std::size_t ids_capacity_ = 0;   // ids_'s capacity as made room for
    std::string arena_;              // bytes of the keys longer than kInlineKeyLength
    std::size_t charged_ = 0;
    bool full_ = false;
};

// The bound, in bytes, on the storage of every word cache of the process together (the
// shared caches, each thread's own and the idle ones): a cache stops growing where it
// would pass it, and starts over when it needs the room. kDefaultWordCacheLimit unless
// set; a lower bound set later stops growth from then on, and the caches already past it
// give their storage back as they start over.
inline constexpr std::size_t kDefaultWordCacheLimit = std::size_t{256} << 20;
void set_word_cache_limit(std::size_t bytes) noexcept;
std::size_t word_cache_limit() noexcept;
// The bytes the word caches of the process hold now.
std::size_t word_cache_bytes() noexcept;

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
        emit(word, key_words_within(word, text_end), sink, encode_word);
    }

    // The same, with the key words of `word` computed beforehand (key_words_within).
    template <class Sink, class EncodeWord>
    [[gnu::always_inline]] void emit(std::string_view word, const KeyWords& words, Sink& sink,
                                     EncodeWord&& encode_word) {
        if (word.size() > WordCache::kMaxLength) [[unlikely]] {
            encode_word(word, words, sink);
            return;
        }
        if (shared_->emit_kept(word, words, sink)) return;
        if (own_->emit_kept(word, words, sink)) return;
        if (!own_->make_room(word.size())) [[unlikely]] make_room(word.size());
        own_->add(word, words, sink, encode_word);
    }

    // Starts fetching the lines where a word of these key words would be found, so that
    // the probes of a run of pre-tokens wait on memory together rather than in turn.
    void prefetch(const KeyWords& words) const noexcept {
        shared_->prefetch(words);
        own_->prefetch(words);
    }

private:
    // The own cache is full: it becomes the shared cache if that is smaller (a move, no
    // copy), and the call goes on with an empty one; otherwise it starts over empty.
    void make_room(std::size_t word_length);

    const WordCache* shared_ = &WordCache::none();  // until a thread has published one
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
