#include "tokenizer/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vellum::huge_pages {

namespace {

std::size_t rounded(std::size_t bytes) noexcept { return (bytes + kPage - 1) / kPage * kPage; }

}  // namespace

void* allocate(std::size_t bytes) {
    if (bytes < kThreshold) return ::operator new(bytes);
    const std::size_t size = rounded(bytes);
    void* block = std::aligned_alloc(kPage, size);
    if (block == nullptr) throw std::bad_alloc();
    advise(block, size);  // aligned and whole pages: all of it
    return block;
}

void advise(void* block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    if (bytes < kThreshold) return;
    // Only advice: where the kernel declines, the pages simply stay small.
    const auto first = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t begin = (first + kPage - 1) / kPage * kPage;
    const std::uintptr_t end = (first + bytes) / kPage * kPage;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void* allocate_zeroed(std::size_t bytes) noexcept {
    constexpr std::align_val_t kLine{64};
    if (bytes < kThreshold) {
        void* block = ::operator new(bytes, kLine, std::nothrow);
        if (block != nullptr) std::memset(block, 0, bytes);
        return block;
    }
    const std::size_t size = rounded(bytes);
    void* mapped = mmap(nullptr, size + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    // Only the aligned part is kept.
    const auto first = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t begin = (first + kPage - 1) / kPage * kPage;
    if (begin > first) munmap(mapped, begin - first);
    if (begin + size < first + size + kPage) munmap(reinterpret_cast<void*>(begin + size), first + kPage - begin);
    advise(reinterpret_cast<void*>(begin), size);
    return reinterpret_cast<void*>(begin);
}

void deallocate_zeroed(void* block, std::size_t bytes) noexcept {
    if (bytes < kThreshold) {
        ::operator delete(block, std::align_val_t{64}, std::nothrow);
    } else {
        munmap(block, rounded(bytes));
    }
}

void deallocate(void* block, std::size_t bytes) noexcept {
    if (bytes < kThreshold) {
        ::operator delete(block);
    } else {
        std::free(block);
    }
}

}  // namespace vellum::huge_pages
