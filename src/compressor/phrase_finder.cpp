#include "phrase_finder.h"

#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vellum {

namespace {

std::size_t find_scalar(std::string_view text, std::size_t from, std::string_view phrase) noexcept {
    if (from > text.size()) return std::string_view::npos;
    const void* hit = memmem(text.data() + from, text.size() - from, phrase.data(), phrase.size());
    if (hit == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

}  // namespace

PhraseFinder::PhraseFinder(std::string_view phrase) noexcept
    : phrase_(phrase),
      // The outer bytes of a framed phrase are spaces, the commonest byte of English
      // text; the inner ones tell phrases apart.
      probe_a_(phrase.size() >= 3 ? 1 : 0),
      probe_b_(phrase.size() >= 3 ? phrase.size() - 2 : (phrase.empty() ? 0 : phrase.size() - 1)) {}

std::size_t PhraseFinder::find(std::string_view text, std::size_t from) const noexcept {
    const std::size_t length = phrase_.size();
    if (length == 0) return from <= text.size() ? from : std::string_view::npos;
    std::size_t pos = from;
#if defined(__AVX2__)
    const char* data = text.data();
    const __m256i first = _mm256_set1_epi8(phrase_[0]);
    const __m256i inner_a = _mm256_set1_epi8(phrase_[probe_a_]);
    const __m256i inner_b = _mm256_set1_epi8(phrase_[probe_b_]);
    // A block of 32 candidate starts is tested only while the last of them still has room
    // for the whole phrase, so every load and compare stays inside the text.
    while (pos <= text.size() && text.size() - pos >= length + 31) {
        const auto load = [&](std::size_t offset) {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + offset));
        };
        const __m256i agree = _mm256_and_si256(
            _mm256_cmpeq_epi8(load(0), first),
            _mm256_and_si256(_mm256_cmpeq_epi8(load(probe_a_), inner_a),
                             _mm256_cmpeq_epi8(load(probe_b_), inner_b)));
        for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(agree)); mask != 0; mask &= mask - 1) {
            const std::size_t start = pos + static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(data + start, phrase_.data(), length) == 0) return start;
        }
        pos += 32;
    }
#endif
    return find_scalar(text, pos, phrase_);
}

}  // namespace vellum
