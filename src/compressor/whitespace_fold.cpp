#include "whitespace_fold.h"

#include <cstddef>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vellum {

namespace {

enum class Run : unsigned char { none, blank, line_break };

// Folds input[begin, end) onto `write`, carrying the kind of whitespace run in progress.
char* fold_bytes(const char* begin, const char* end, char* write, Run& run) noexcept {
    for (const char* read = begin; read != end; ++read) {
        const char c = *read;
        if (c == ' ' || c == '\t') {
            if (run != Run::blank) *write++ = ' ';
            run = Run::blank;
        } else if (c == '\r' || c == '\n') {
            if (run != Run::line_break) *write++ = '\n';
            run = Run::line_break;
        } else {
            *write++ = c;
            run = Run::none;
        }
    }
    return write;
}

#if defined(__AVX2__)
// English text is mostly single spaces and lone line feeds, which the fold leaves as they
// are: a block of 32 bytes without tab, carriage return, doubled space or doubled line
// feed (counting the run carried in) is copied whole.
char* fold_blocks(const char*& read, const char* end, char* write, Run& run) noexcept {
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i line_feed = _mm256_set1_epi8('\n');
    const __m256i tab = _mm256_set1_epi8('\t');
    const __m256i carriage_return = _mm256_set1_epi8('\r');
    while (end - read >= 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(read));
        const auto spaces = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, space)));
        const auto feeds = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, line_feed)));
        const auto others = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_cmpeq_epi8(block, tab), _mm256_cmpeq_epi8(block, carriage_return))));
        const uint32_t space_before = (spaces << 1) | (run == Run::blank ? 1u : 0u);
        const uint32_t feed_before = (feeds << 1) | (run == Run::line_break ? 1u : 0u);
        if ((others | (spaces & space_before) | (feeds & feed_before)) != 0) {
            write = fold_bytes(read, read + 32, write, run);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(write), block);
            write += 32;
            run = (spaces >> 31) != 0 ? Run::blank : (feeds >> 31) != 0 ? Run::line_break : Run::none;
        }
        read += 32;
    }
    return write;
}
#endif

}  // namespace

std::string framed_and_folded(std::string_view input) {
    // The fold never lengthens the text, so the framed size bounds every write.
    std::string out(input.size() + 2, '\0');
    char* write = out.data();
    *write++ = ' ';
    Run run = Run::blank;
    const char* read = input.data();
    const char* const end = read + input.size();
#if defined(__AVX2__)
    write = fold_blocks(read, end, write, run);
#endif
    write = fold_bytes(read, end, write, run);
    if (run != Run::blank) *write++ = ' ';
    out.resize(static_cast<std::size_t>(write - out.data()));
    return out;
}

}  // namespace vellum
