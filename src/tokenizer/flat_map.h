#pragma once
// Open-addressing hash tables over contiguous storage, for the tables that encode and
// decode read on their hot paths.
//
//   ByteStringMap  byte string -> int32. Keys are copied into one arena owned by the map.
//   FlatIntMap<V>  64-bit key -> V. The key ~0 (all bits set) is reserved and never stored.
//
// Both insert or overwrite (`assign`) and never erase; `find` returns nullptr for a
// missing key. Copies are deep and independent.
//
// Byte-string keys are hashed with keys drawn at random once per process (hash_keys),
// since some tables (the word caches) take their keys from the text being encoded: text
// made to collide under a fixed hash would make every probe walk a long chain. A table
// therefore never leaves the process it was built in, and its order of iteration is
// not the same from one process to the next.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__BMI2__)
#include <immintrin.h>
#endif

namespace vellum {

// A key as the map compares it. A key of up to 16 bytes is held whole in two
// little-endian words, zero-padded: bytes 0-7 in `first`, bytes 8-15 in `second`. A
// longer key is held in the arena and compared there.
struct KeyWords {
    uint64_t first;
    uint64_t second;
    uint64_t hash;
};

inline constexpr std::size_t kInlineKeyLength = 16;

// The two words a table keeps to recognise `key`: the key's own words when it fits inline,
// else the offset at which its bytes are appended to `arena`, and its hash.
struct StoredKey {
    uint64_t first;
    uint64_t second;
};
inline StoredKey store_key(std::string_view key, const KeyWords& words, std::string& arena) {
    if (key.size() <= kInlineKeyLength) return {words.first, words.second};
    const StoredKey stored{arena.size(), words.hash};
    arena.append(key);
    return stored;
}

namespace detail {

inline uint64_t load64(const char* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline uint64_t load32(const char* p) noexcept {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

inline uint64_t fold_multiply(uint64_t a, uint64_t b) noexcept {
    const __uint128_t product = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Set before any table can be built (flat_map.cpp), and never changed afterwards.
struct HashKeys {
    uint64_t first;
    uint64_t second;
};
extern HashKeys hash_keys;

inline uint64_t hash_words(uint64_t first, uint64_t second, std::size_t length) noexcept {
    return fold_multiply(first ^ hash_keys.first, second ^ hash_keys.second ^ (length * 0x8EBC6AF09C88C6E3ull));
}

uint64_t hash_long(std::string_view key) noexcept;

// The low `bytes` bytes of w (all of it from 8 up), without a branch.
inline uint64_t low_bytes(uint64_t w, std::size_t bytes) noexcept {
#if defined(__BMI2__)
    return _bzhi_u64(w, static_cast<unsigned>(8 * bytes));
#else
    const uint64_t keep = ~uint64_t{0} >> (8 * (8 - std::min<std::size_t>(bytes, 8)) & 63);
    return bytes == 0 ? 0 : w & keep;
#endif
}

}  // namespace detail

// The words of any key. Only the key's own bytes are read: overlapping loads, shifted
// into place.
inline KeyWords key_words(std::string_view key) noexcept {
    const char* p = key.data();
    const std::size_t n = key.size();
    uint64_t first = 0;
    uint64_t second = 0;
    if (n > kInlineKeyLength) {
        return KeyWords{0, 0, detail::hash_long(key)};
    } else if (n >= 8) {
        first = detail::load64(p);
        if (n > 8) second = detail::load64(p + n - 8) >> (8 * (16 - n));
    } else if (n >= 4) {
        first = detail::load32(p) | (detail::load32(p + n - 4) << (8 * (n - 4)));
    } else if (n > 0) {
        const auto byte = [p](std::size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
        first = byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
    }
    return KeyWords{first, second, detail::hash_words(first, second, n)};
}

// The same words, for a key followed by at least 16 readable bytes of its buffer: two
// loads masked to the key's length, without branching on the length, whose changes from
// word to word a branch would mispredict.
inline KeyWords key_words_padded(std::string_view key) noexcept {
    const std::size_t n = key.size();
    if (n > kInlineKeyLength) return key_words(key);
    const uint64_t first = detail::low_bytes(detail::load64(key.data()), n);
    const uint64_t second = detail::low_bytes(detail::load64(key.data() + 8), n > 8 ? n - 8 : 0);
    return KeyWords{first, second, detail::hash_words(first, second, n)};
}

// The words of a key that lies in a buffer ending at `buffer_end`.
inline KeyWords key_words_within(std::string_view key, const char* buffer_end) noexcept {
    return key.data() + kInlineKeyLength <= buffer_end ? key_words_padded(key) : key_words(key);
}

class ByteStringMap {
public:
    void assign(std::string_view key, int32_t value) { assign(key, key_words(key), value); }
    // The same, with the key's words computed beforehand (see prefetch).
    void assign(std::string_view key, const KeyWords& words, int32_t value);
    // Starts fetching the slot where a key of these words goes: loaders that insert many
    // keys compute words a few keys ahead, so the cache misses overlap.
    void prefetch(const KeyWords& words) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[words.hash & (slots_.size() - 1)]);
    }
    // Probes run over the one-byte tags, which stay in cache where the slots do not: a
    // missing key, the common case while merging, is settled without touching a slot.
    const int32_t* find(std::string_view key) const noexcept { return find(key, key_words(key)); }
    // The same, with the key's words computed by the caller.
    const int32_t* find(std::string_view key, const KeyWords& words) const noexcept {
        if (slots_.empty()) return nullptr;
        const uint8_t tag = tag_of(words.hash);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = words.hash & mask;; i = (i + 1) & mask) {
            const uint8_t seen = tags_[i];
            if (seen == kEmptyTag) return nullptr;
            if (seen == tag && matches(slots_[i], key, words)) return &slots_[i].value;
        }
    }
    void reserve(std::size_t count);
    // Removes every entry and keeps the slots.
    void clear() noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Byte length of the longest key stored.
    std::size_t max_key_length() const noexcept { return max_key_length_; }

    // Calls visit(key, value) for every entry, in no particular order. The key's bytes
    // live only until visit returns.
    template <class Visit>
    void for_each(Visit&& visit) const {
        char inline_key[kInlineKeyLength];
        for (const Slot& slot : slots_) {
            if (slot.length == kEmpty) continue;
            if (slot.length > kInlineKeyLength) {
                visit(long_key(slot), slot.value);
                continue;
            }
            std::memcpy(inline_key, &slot.first, 8);
            std::memcpy(inline_key + 8, &slot.second, 8);
            visit(std::string_view(inline_key, slot.length), slot.value);
        }
    }

private:
    static constexpr uint32_t kEmpty = ~uint32_t{0};
    static constexpr uint8_t kEmptyTag = 0;

    // Seven bits of the hash that the slot index does not use, and a bit that is set.
    static uint8_t tag_of(uint64_t hash) noexcept { return static_cast<uint8_t>((hash >> 57) | 0x80); }

    // Short keys: `first` and `second` are the key words. Long keys: `first` is the
    // arena offset and `second` the hash.
    struct Slot {
        uint64_t first = 0;
        uint64_t second = 0;
        uint32_t length = kEmpty;
        int32_t value = 0;
    };

    bool matches(const Slot& slot, std::string_view key, const KeyWords& words) const noexcept {
        if (slot.length != key.size()) return false;
        if (key.size() <= kInlineKeyLength) return slot.first == words.first && slot.second == words.second;
        return slot.second == words.hash && long_key(slot) == key;
    }
    std::string_view long_key(const Slot& slot) const noexcept {
        return std::string_view(arena_.data() + slot.first, slot.length);
    }
    std::size_t hash_of(const Slot& slot) const noexcept;
    void grow();
    void resize(std::size_t slot_count);

    std::vector<Slot> slots_;     // size is zero or a power of two, at most half full
    std::vector<uint8_t> tags_;   // one per slot: kEmptyTag, or tag_of(the key's hash)
    std::string arena_;           // bytes of the long keys
    std::size_t size_ = 0;
    std::size_t max_key_length_ = 0;
};

template <class V>
class FlatIntMap {
public:
    static constexpr uint64_t kEmptyKey = ~uint64_t{0};

    void assign(uint64_t key, const V& value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        Slot& slot = slots_[probe(key)];
        if (slot.key == kEmptyKey) {
            slot.key = key;
            ++size_;
        }
        slot.value = value;
    }

    const V* find(uint64_t key) const noexcept {
        if (slots_.empty()) return nullptr;
        const Slot& slot = slots_[probe(key)];
        return slot.key == key ? &slot.value : nullptr;
    }

    void reserve(std::size_t count) {
        std::size_t slots = slots_.empty() ? 16 : slots_.size();
        while (count * 2 > slots) slots *= 2;
        if (slots > slots_.size()) resize(slots);
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    struct Slot {
        uint64_t key = kEmptyKey;
        V value{};
    };

    // Fibonacci hashing: the top bits of the product depend on every bit of the key.
    std::size_t probe(uint64_t key) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        while (slots_[i].key != kEmptyKey && slots_[i].key != key) i = (i + 1) & mask;
        return i;
    }

    void grow() { resize(slots_.empty() ? 16 : slots_.size() * 2); }

    void resize(std::size_t slot_count) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(slot_count, Slot{});
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slots_.size()));
        for (const Slot& slot : old) {
            if (slot.key != kEmptyKey) slots_[probe(slot.key)] = slot;
        }
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 64;  // 64 - log2(slots)
    std::size_t size_ = 0;
};

// id -> token bytes, the table that decode reads. Token bytes live in one arena. Ids of
// real vocabularies are dense from 0, so those sit in a plain array indexed by id (kept
// within about twice the number of entries); any other id goes to a hash table. A dense
// entry, being written later, takes precedence over a hashed one for the same id.
class IdToBytesMap {
public:
    void assign(int32_t id, std::string_view bytes);
    // The token of `id`, or nullopt when the id has none.
    std::optional<std::string_view> find(int32_t id) const noexcept {
        const Span* span = nullptr;
        if (id >= 0 && static_cast<std::size_t>(id) < dense_.size() && dense_[id].present()) {
            span = &dense_[id];
        } else {
            span = sparse_.find(static_cast<uint32_t>(id));
        }
        if (span == nullptr) return std::nullopt;
        return std::string_view(arena_.data() + span->offset, span->length);
    }
    // Calls each(token) for the token of every id in order, up to the first id that has
    // none, and returns that id's index, or ids.size(). The tables are read through
    // locals, which the caller's stores (of token bytes, say) cannot alias, so they stay
    // in registers.
    template <class Each>
    std::size_t for_each_known(std::span<const int32_t> ids, Each&& each) const {
        const Span* const dense = dense_.data();
        const std::size_t dense_size = dense_.size();
        const char* const arena = arena_.data();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const int32_t id = ids[i];
            const Span* span = nullptr;
            if (static_cast<uint32_t>(id) < dense_size && dense[id].present()) {
                span = &dense[id];
            } else {
                span = sparse_.find(static_cast<uint32_t>(id));
                if (span == nullptr) return i;
            }
            each(std::string_view(arena + span->offset, span->length));
        }
        return ids.size();
    }
    // The largest id with an entry, -1 when there is none.
    int32_t max_id() const noexcept { return max_id_; }
    // Where the token bytes end: a token that starts 16 bytes or more before it can be
    // read as a whole 16-byte block.
    const char* bytes_end() const noexcept { return arena_.data() + arena_.size(); }

private:
    struct Span {
        static constexpr uint64_t kAbsent = ~uint64_t{0};
        uint64_t offset = kAbsent;
        uint64_t length = 0;
        bool present() const noexcept { return offset != kAbsent; }
    };
    std::string arena_;
    std::vector<Span> dense_;
    FlatIntMap<Span> sparse_;
    std::size_t entries_ = 0;
    int32_t max_id_ = -1;
};

}  // namespace vellum
