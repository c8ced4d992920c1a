#pragma once
// Large arrays on transparent huge pages.
//
// A call on a very long text writes a few arrays of tens or hundreds of MB once, in
// order, and frees them: the merge state of one long pre-token, the ids, the list of
// ints. On 4 KiB pages their first touches cost a page fault each, a quarter or more of
// the whole call; on 2 MiB pages 512 times fewer. Under the "madvise" setting of
// transparent huge pages (Debian's default) only memory that asks gets them; "always"
// gives them anyway and "never" ignores the advice, harmlessly either way.
//
// HugePageAllocator, a std::allocator, aligns blocks of at least kThreshold bytes to
// 2 MiB and asks for them; smaller blocks come from operator new. advise() asks for the
// whole 2 MiB pages inside a block that something else allocated; reserve() grows a
// vector into a block that has asked before its items move in.

#include <cstddef>
#include <iterator>
#include <new>
#include <vector>

namespace vellum {

namespace huge_pages {

inline constexpr std::size_t kPage = std::size_t{2} << 20;
inline constexpr std::size_t kThreshold = std::size_t{4} << 20;

// Both take the block's size in bytes, which tells them which kind of block it is.
void* allocate(std::size_t bytes);
void deallocate(void* block, std::size_t bytes) noexcept;

// A block of `bytes` all zero, aligned to a cache line, or null when there is no memory.
// From kThreshold up it is mapped from the system on its own, on 2 MiB boundaries and
// advised: its pages come zero without being written, and go back to the system when
// it is freed, where a heap may keep them.
void* allocate_zeroed(std::size_t bytes) noexcept;
void deallocate_zeroed(void* block, std::size_t bytes) noexcept;

// Offers the whole 2 MiB pages within a block of `bytes` that the caller has just
// allocated elsewhere, and not yet written, for huge pages; nothing below kThreshold.
void advise(void* block, std::size_t bytes) noexcept;

// std::vector::reserve(capacity), with the new block advised first when it is large.
template <class T, class Allocator>
void reserve(std::vector<T, Allocator>& items, std::size_t capacity) {
    if (capacity <= items.capacity()) return;
    if (capacity > kThreshold / sizeof(T)) {
        std::vector<T, Allocator> larger;
        larger.reserve(capacity);
        advise(larger.data(), capacity * sizeof(T));
        larger.insert(larger.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        items.swap(larger);
        return;
    }
    items.reserve(capacity);
}

}  // namespace huge_pages

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(huge_pages::allocate(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept { huge_pages::deallocate(block, n * sizeof(T)); }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace vellum
