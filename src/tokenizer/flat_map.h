#pragma once
// Open-addressing hash tables over contiguous storage, for the tables that encode and
// decode read on their hot paths.
//
//   ByteStringMap  byte string -> int32. Keys are copied into one arena owned by the map.
//   FlatIntMap<V>  64-bit key -> V. The key ~0 (all bits set) is reserved and never stored.
//
// Both insert or overwrite (`assign`) and never erase; `find` returns nullptr for a
// missing key. Copies are deep and independent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {

// A key as the map compares it: keys of up to 16 bytes are held whole in two words
// (read as two overlapping loads, so no byte past the key is touched); longer keys
// are held in the arena and compared there.
struct KeyWords {
    uint64_t first;
    uint64_t second;
    uint64_t hash;
};

inline constexpr std::size_t kInlineKeyLength = 16;

KeyWords key_words(std::string_view key) noexcept;

class ByteStringMap {
public:
    void assign(std::string_view key, int32_t value);
    const int32_t* find(std::string_view key) const noexcept {
        if (slots_.empty()) return nullptr;
        const KeyWords words = key_words(key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = words.hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.length == kEmpty) return nullptr;
            if (matches(slot, key, words)) return &slot.value;
        }
    }
    void reserve(std::size_t count);
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Byte length of the longest key stored.
    std::size_t max_key_length() const noexcept { return max_key_length_; }

private:
    static constexpr uint32_t kEmpty = ~uint32_t{0};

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

    std::vector<Slot> slots_;  // size is zero or a power of two, at most half full
    std::string arena_;        // bytes of the long keys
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
        while (count * 2 > slots_.size()) grow();
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    struct Slot {
        uint64_t key = kEmptyKey;
        V value{};
    };

    std::size_t probe(uint64_t key) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (slots_[i].key != kEmptyKey && slots_[i].key != key) i = (i + 1) & mask;
        return i;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (const Slot& slot : old) {
            if (slot.key != kEmptyKey) slots_[probe(slot.key)] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// id -> token bytes, the table that decode reads. Token bytes live in one arena.
class IdToBytesMap {
public:
    void assign(int32_t id, std::string_view bytes);
    // The token of `id`, or nullopt when the id has none.
    std::optional<std::string_view> find(int32_t id) const noexcept {
        const Span* span = spans_.find(static_cast<uint32_t>(id));
        if (span == nullptr) return std::nullopt;
        return std::string_view(arena_.data() + span->offset, span->length);
    }
    std::size_t size() const noexcept { return spans_.size(); }

private:
    struct Span {
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    std::string arena_;
    FlatIntMap<Span> spans_;
};

}  // namespace vellum
