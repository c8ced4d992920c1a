#include "flat_map.h"

#include <cstring>
#include <stdexcept>

namespace vellum {

namespace {

uint64_t load64(const char* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

uint64_t load32(const char* p) noexcept {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

uint64_t fold_multiply(uint64_t a, uint64_t b) noexcept {
    const __uint128_t product = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kSeed0 = 0xA0761D6478BD642Full;
constexpr uint64_t kSeed1 = 0xE7037ED1A0B428DBull;
constexpr uint64_t kSeed2 = 0x8EBC6AF09C88C6E3ull;

uint64_t hash_words(uint64_t first, uint64_t second, std::size_t length) noexcept {
    return fold_multiply(first ^ kSeed0, second ^ kSeed1 ^ (length * kSeed2));
}

uint64_t hash_long(std::string_view key) noexcept {
    const char* p = key.data();
    std::size_t n = key.size();
    uint64_t h = kSeed2 ^ n;
    for (; n > 16; p += 16, n -= 16) h = fold_multiply(load64(p) ^ kSeed0 ^ h, load64(p + 8) ^ kSeed1);
    return hash_words(load64(p + n - 16) ^ h, load64(p + n - 8), key.size());
}

}  // namespace

KeyWords key_words(std::string_view key) noexcept {
    const char* p = key.data();
    const std::size_t n = key.size();
    uint64_t first = 0;
    uint64_t second = 0;
    if (n > kInlineKeyLength) {
        return KeyWords{0, 0, hash_long(key)};
    } else if (n >= 8) {
        first = load64(p);
        second = load64(p + n - 8);
    } else if (n >= 4) {
        first = load32(p);
        second = load32(p + n - 4);
    } else if (n > 0) {
        const auto byte = [p](std::size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
        first = byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
    }
    return KeyWords{first, second, hash_words(first, second, n)};
}

std::size_t ByteStringMap::hash_of(const Slot& slot) const noexcept {
    if (slot.length <= kInlineKeyLength) return hash_words(slot.first, slot.second, slot.length);
    return slot.second;
}

void ByteStringMap::assign(std::string_view key, int32_t value) {
    if (key.size() >= kEmpty) throw std::length_error("token longer than 4 GiB");
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const KeyWords words = key_words(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = words.hash & mask;
    for (; slots_[i].length != kEmpty; i = (i + 1) & mask) {
        if (matches(slots_[i], key, words)) {
            slots_[i].value = value;
            return;
        }
    }
    Slot& slot = slots_[i];
    slot.length = static_cast<uint32_t>(key.size());
    slot.value = value;
    if (key.size() <= kInlineKeyLength) {
        slot.first = words.first;
        slot.second = words.second;
    } else {
        slot.first = arena_.size();
        slot.second = words.hash;
        arena_.append(key);
    }
    ++size_;
    if (key.size() > max_key_length_) max_key_length_ = key.size();
}

void ByteStringMap::reserve(std::size_t count) {
    while (count * 2 > slots_.size()) grow();
}

void ByteStringMap::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.length == kEmpty) continue;
        std::size_t i = hash_of(slot) & mask;
        while (slots_[i].length != kEmpty) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void IdToBytesMap::assign(int32_t id, std::string_view bytes) {
    spans_.assign(static_cast<uint32_t>(id), Span{arena_.size(), bytes.size()});
    arena_.append(bytes);
}

}  // namespace vellum
