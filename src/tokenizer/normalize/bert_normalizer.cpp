#include "tokenizer/normalize/bert_normalizer.h"

#include <utf8proc.h>

namespace vellum {

namespace {

utf8proc_category_t category(char32_t cp) noexcept {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

}  // namespace

bool is_unicode_whitespace(char32_t cp) noexcept {
    if (cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85) return true;
    if (cp < 0x80) return false;
    const utf8proc_category_t c = category(cp);
    return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

BertNormalizer::BertNormalizer(BertNormalizerFlags flags) : flags_(flags) {
    for (char32_t b = 0; b < 0x80; ++b) {
        int16_t out = static_cast<int16_t>(b);
        if (flags_.clean_text && is_dropped(b)) {
            out = kDropped;
        } else if (flags_.clean_text && is_unicode_whitespace(b)) {
            out = ' ';
        } else if (flags_.lowercase && b >= 'A' && b <= 'Z') {
            out = static_cast<int16_t>(b - 'A' + 'a');
        }
        ascii_[b] = out;
    }
}

bool BertNormalizer::is_dropped(char32_t cp) noexcept {
    if (cp == 0 || cp == 0xFFFD) return true;
    if (cp == '\t' || cp == '\n' || cp == '\r') return false;
    // Unassigned code points (Cn) stay: they may be assigned in a later Unicode version.
    const utf8proc_category_t c = category(cp);
    return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF || c == UTF8PROC_CATEGORY_CO ||
           c == UTF8PROC_CATEGORY_CS;
}

bool BertNormalizer::is_nonspacing_mark(char32_t cp) noexcept { return category(cp) == UTF8PROC_CATEGORY_MN; }

int BertNormalizer::decompose(char32_t cp, char32_t* out) noexcept {
    utf8proc_int32_t decomposed[kMaxDecomposition];
    int last_boundclass = 0;
    const utf8proc_ssize_t length = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), decomposed,
                                                            kMaxDecomposition, UTF8PROC_DECOMPOSE, &last_boundclass);
    if (length < 1 || length > kMaxDecomposition) {
        out[0] = cp;
        return 1;
    }
    for (utf8proc_ssize_t i = 0; i < length; ++i) out[i] = static_cast<char32_t>(decomposed[i]);
    return static_cast<int>(length);
}

char32_t BertNormalizer::simple_lower(char32_t cp) noexcept {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

}  // namespace vellum
