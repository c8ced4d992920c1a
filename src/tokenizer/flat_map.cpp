#include "tokenizer/flat_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vellum {

namespace detail {

uint64_t hash_long(std::string_view key) noexcept {
    const char* p = key.data();
    std::size_t n = key.size();
    uint64_t h = 0x8EBC6AF09C88C6E3ull ^ n;
    for (; n > 16; p += 16, n -= 16) {
        h = fold_multiply(load64(p) ^ 0xA0761D6478BD642Full ^ h, load64(p + 8) ^ 0xE7037ED1A0B428DBull);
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
