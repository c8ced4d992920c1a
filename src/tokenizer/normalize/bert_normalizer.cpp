/*
 * Fills the normaliser's ASCII table and wraps utf8proc's canonical decomposition for the
 * per-character path in the header.
 */
#include "tokenizer/normalize/bert_normalizer.h"

#include <utf8proc.h>

namespace vellum {

bool is_unicode_whitespace(char32_t cp) noexcept {
    // ASCII whitespace is recognised by code point alone, so the category passed for it is only a
    // filler.
    return BertNormalizer::is_unicode_whitespace(cp, cp < 0x80 ? UTF8PROC_CATEGORY_CC : BertNormalizer::category_of(cp));
}

BertNormalizer::BertNormalizer(BertNormalizerFlags flags) : flags_(flags) {
    for (char32_t b = 0; b < 0x80; ++b) {
        int16_t out = static_cast<int16_t>(b);
        // Dropping is tested first, so vertical tab and form feed, both control characters, vanish
        // instead of becoming spaces.
        if (flags_.clean_text && is_dropped(b, category_of(b))) {
            out = kDropped;
        } else if (flags_.clean_text && vellum::is_unicode_whitespace(b)) {
            out = ' ';
        } else if (flags_.lowercase && b >= 'A' && b <= 'Z') {
            out = static_cast<int16_t>(b - 'A' + 'a');
        }
        ascii_[b] = out;
    }
}

int BertNormalizer::decompose(char32_t cp, char32_t* out) noexcept {
    utf8proc_int32_t decomposed[kMaxDecomposition];
    int last_boundclass = 0;
    const utf8proc_ssize_t length = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), decomposed,
                                                            kMaxDecomposition, UTF8PROC_DECOMPOSE, &last_boundclass);
    // On an error or a result too long for the buffer, the character stands for itself.
    if (length < 1 || length > kMaxDecomposition) {
        out[0] = cp;
        return 1;
    }
    for (utf8proc_ssize_t i = 0; i < length; ++i) out[i] = static_cast<char32_t>(decomposed[i]);
    return static_cast<int>(length);
}

}  // namespace vellum
