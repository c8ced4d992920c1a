#pragma once
// BertNormalizer: the text clean-up that BERT models apply before splitting, one input
// character at a time, in BERT's order:
//   clean_text            drop NUL, U+FFFD and control characters (categories Cc, Cf, Co
//                         and Cs, but not TAB, LF and CR); every other whitespace
//                         character becomes a space;
//   handle_chinese_chars  a CJK ideograph gets a space on each side;
//   strip_accents         NFD, then the nonspacing marks (Mn) are dropped;
//   lowercase             full Unicode lower-casing, character by character (no
//                         context: a final sigma stays σ).
// Unicode data comes from utf8proc. ASCII, which clean-up can only drop, space or
// lower-case, is read from a byte table filled when the normaliser is built.
//
// Built once and only read afterwards: normalize() is const and safe to call
// concurrently.

#include <array>
#include <cstdint>

#include <utf8proc.h>

namespace vellum {

struct BertNormalizerFlags {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
};

// White_Space: the characters that Unicode counts as spaces (Zs, Zl, Zp, TAB to CR, NEL).
bool is_unicode_whitespace(char32_t cp) noexcept;

// The ideograph ranges that BERT isolates: the CJK Unified Ideographs blocks and their
// extensions A to F (less the start of E), and both compatibility blocks.
constexpr bool is_cjk_ideograph(char32_t cp) noexcept {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
           (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

class BertNormalizer {
public:
    explicit BertNormalizer(BertNormalizerFlags flags);

    const BertNormalizerFlags& flags() const noexcept { return flags_; }

    // What an ASCII character becomes: kDropped, or the one byte it is replaced by.
    static constexpr int16_t kDropped = -1;
    int16_t ascii(unsigned char byte) const noexcept { return ascii_[byte]; }

    // Calls emit(code point, its category) for each character that `cp` (from U+0080
    // up) becomes, in order; an ideograph that gets isolated comes out between two
    // spaces. Most characters cost one read of utf8proc's property table, which tells
    // the category and whether a decomposition or a lower-case mapping exists at all.
    template <class Emit>
    void normalize(char32_t cp, Emit&& emit) const {
        const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
        const auto category = static_cast<utf8proc_category_t>(property->category);
        if (flags_.clean_text) {
            if (is_dropped(cp, category)) return;
            if (is_unicode_whitespace(cp, category)) {
                emit(U' ', UTF8PROC_CATEGORY_ZS);
                return;
            }
        }
        const bool isolate = flags_.handle_chinese_chars && is_cjk_ideograph(cp);
        if (isolate) emit(U' ', UTF8PROC_CATEGORY_ZS);
        // Hangul syllables decompose by rule, not through the table.
        if (flags_.strip_accents && (property->decomp_seqindex != UINT16_MAX || (cp >= 0xAC00 && cp <= 0xD7A3))) {
            char32_t decomposed[kMaxDecomposition];
            const int length = decompose(cp, decomposed);
            for (int i = 0; i < length; ++i) {
                const utf8proc_property_t* part = utf8proc_get_property(static_cast<utf8proc_int32_t>(decomposed[i]));
                if (part->category != UTF8PROC_CATEGORY_MN) lower(decomposed[i], part, emit);
            }
        } else if (!flags_.strip_accents || category != UTF8PROC_CATEGORY_MN) {
            lower(cp, property, emit);
        }
        if (isolate) emit(U' ', UTF8PROC_CATEGORY_ZS);
    }

    static bool is_unicode_whitespace(char32_t cp, utf8proc_category_t category) noexcept {
        return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || category == UTF8PROC_CATEGORY_ZS ||
               category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
    }
    static utf8proc_category_t category_of(char32_t cp) noexcept {
        return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    }

private:
    // Canonical decompositions are at most four characters long.
    static constexpr int kMaxDecomposition = 8;

    static bool is_dropped(char32_t cp, utf8proc_category_t category) noexcept {
        if (cp == 0 || cp == 0xFFFD) return true;
        if (cp == '\t' || cp == '\n' || cp == '\r') return false;
        // Unassigned code points (Cn) stay: they may be assigned in a later Unicode version.
        return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF ||
               category == UTF8PROC_CATEGORY_CO || category == UTF8PROC_CATEGORY_CS;
    }
    static int decompose(char32_t cp, char32_t* out) noexcept;

    template <class Emit>
    void lower(char32_t cp, const utf8proc_property_t* property, Emit& emit) const {
        if (!flags_.lowercase || property->lowercase_seqindex == UINT16_MAX) {
            emit(cp, static_cast<utf8proc_category_t>(property->category));
        } else if (cp == 0x130) {
            // The one unconditional lower-case mapping of more than one character:
            // İ becomes i and a combining dot above.
            emit(U'i', UTF8PROC_CATEGORY_LL);
            emit(char32_t{0x307}, UTF8PROC_CATEGORY_MN);
        } else {
            const auto lowered = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
            emit(lowered, category_of(lowered));
        }
    }

    BertNormalizerFlags flags_;
    std::array<int16_t, 128> ascii_{};
};

}  // namespace vellum
