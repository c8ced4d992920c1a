#include "tokenizer/flat_map.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tokenizer/huge_pages.h"

namespace vellum {

namespace detail {

namespace {

// Odd, with about as many bits set as clear, as a multiplicative hash's keys need to be.
uint64_t balanced(uint64_t random) noexcept {
    for (int round = 0; round < 64 && std::abs(__builtin_popcountll(random) - 32) > 4; ++round) {
        random = fold_multiply(random ^ 0x9E3779B97F4A7C15ull, 0xD6E8FEB86659FD93ull);
    }
    return random | 1;
}

HashKeys random_keys() noexcept {
    uint64_t words[2] = {0, 0};
    if (getrandom(words, sizeof words, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof words)) {
        // No entropy yet (early boot): the clock and this process's addresses, which
        // still differ from one process to the next.
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        words[0] = now ^ reinterpret_cast<uintptr_t>(&words);
        words[1] = fold_multiply(now, reinterpret_cast<uintptr_t>(&random_keys) | 1);
    }
    return HashKeys{balanced(words[0]), balanced(words[1])};
}

}  // namespace

// Initialised before the module's other static objects (which may build tables), as a
// constructor of the highest priority.
HashKeys hash_keys{0xA0761D6478BD642Full, 0xE7037ED1A0B428DBull};

[[gnu::constructor(101)]] void seed_hash_keys() noexcept { hash_keys = random_keys(); }

uint64_t hash_long(std::string_view key) noexcept {
    const char* p = key.data();
    std::size_t n = key.size();
    uint64_t h = 0x8EBC6AF09C88C6E3ull ^ n;
    for (; n > 16; p += 16, n -= 16) {
        h = fold_multiply(load64(p) ^ hash_keys.first ^ h, load64(p + 8) ^ hash_keys.second);
    }
    return hash_words(load64(p + n - 16) ^ h, load64(p + n - 8), key.size());
}

}  // namespace detail

std::size_t ByteStringMap::hash_of(const Slot& slot) const noexcept {
    if (slot.length <= kInlineKeyLength) return detail::hash_words(slot.first, slot.second, slot.length);
    return slot.second;
}

void ByteStringMap::assign(std::string_view key, const KeyWords& words, int32_t value) {
    if (key.size() >= kEmpty) throw std::length_error("token longer than 4 GiB");
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    const uint8_t tag = tag_of(words.hash);
    std::size_t i = words.hash & mask;
    for (; tags_[i] != kEmptyTag; i = (i + 1) & mask) {
        if (tags_[i] == tag && matches(slots_[i], key, words)) {
            slots_[i].value = value;
            return;
        }
    }
    tags_[i] = tag;
    Slot& slot = slots_[i];
    slot.length = static_cast<uint32_t>(key.size());
    slot.value = value;
    const StoredKey stored = store_key(key, words, arena_);
    slot.first = stored.first;
    slot.second = stored.second;
    ++size_;
    if (key.size() > max_key_length_) max_key_length_ = key.size();
}

void ByteStringMap::reserve(std::size_t count) {
    std::size_t slots = slots_.empty() ? 16 : slots_.size();
    while (count * 2 > slots) slots *= 2;
    if (slots > slots_.size()) resize(slots);
}

void ByteStringMap::clear() noexcept {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    std::fill(tags_.begin(), tags_.end(), kEmptyTag);
    arena_.clear();
    size_ = 0;
    max_key_length_ = 0;
}

void ByteStringMap::grow() { resize(slots_.empty() ? 16 : slots_.size() * 2); }

void ByteStringMap::resize(std::size_t slot_count) {
    std::vector<Slot> old = std::move(slots_);
    // A large vocabulary's slots are tens of MB, written once in a scattered order: on
    // huge pages they cost a few page faults instead of thousands.
    slots_ = std::vector<Slot>();
    huge_pages::reserve(slots_, slot_count);
    slots_.assign(slot_count, Slot{});
    tags_.assign(slots_.size(), kEmptyTag);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.length == kEmpty) continue;
        const uint64_t hash = hash_of(slot);
        std::size_t i = hash & mask;
        while (tags_[i] != kEmptyTag) i = (i + 1) & mask;
        tags_[i] = tag_of(hash);
        slots_[i] = slot;
    }
}

void IdToBytesMap::assign(int32_t id, std::string_view bytes) {
    const Span span{arena_.size(), bytes.size()};
    arena_.append(bytes);
    ++entries_;
    max_id_ = entries_ == 1 ? id : std::max(max_id_, id);
    const std::size_t dense_limit = 2 * entries_ + 1024;
    if (id >= 0 && static_cast<std::size_t>(id) < dense_limit) {
        if (static_cast<std::size_t>(id) >= dense_.size()) {
            dense_.resize(std::min(dense_limit, std::max<std::size_t>(id + 1, 2 * dense_.size())));
        }
        dense_[id] = span;
    } else {
        sparse_.assign(static_cast<uint32_t>(id), span);
    }
}

}  // namespace vellum
