#pragma once
// BertPreTokenizer, run together with the BertNormalizer over one stretch of text: the
// normalised text is split at whitespace, and every punctuation character is a word of
// its own. Punctuation is Unicode's (categories Pc, Pd, Ps, Pe, Pi, Pf, Po) and all of
// ASCII's 32 symbols besides, "$", "+", "^" and "`" among them.
//
// The two stages run in one pass, character by character, because the split reads the
// characters that normalisation gives: an accent stripped from U+1FEF leaves "`", a
// punctuation mark. An ASCII byte costs one table read; utf8proc is asked only about
// the characters from U+0080 up. A word longer than the character limit is not kept,
// only reported as too long, so a word of megabytes costs no memory.
//
// Built once and only read afterwards; for_each_word keeps its state on the stack.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tokenizer/normalize/bert_normalizer.h"
#include "tokenizer/utf8.h"

namespace vellum {

bool is_bert_punctuation(char32_t cp) noexcept;

class BertPreTokenizer {
public:
    explicit BertPreTokenizer(const BertNormalizer& normalizer) : normalizer_(normalizer) {
        for (unsigned b = 0; b < 0x80; ++b) {
            const int16_t out = normalizer_.ascii(static_cast<unsigned char>(b));
            if (out == BertNormalizer::kDropped) {
                ascii_[b] = {Kind::kDropped, 0};
            } else {
                const auto c = static_cast<char32_t>(out);
                ascii_[b] = {kind_of(c, BertNormalizer::category_of(c)), static_cast<char>(out)};
            }
        }
    }

    const BertNormalizer& normalizer() const noexcept { return normalizer_; }

    // Calls visit(word, too_long) for each word of the normalised `text`, in order; a
    // word of more than `max_chars` characters comes as too_long with its text cut short.
    template <class Visit>
    void for_each_word(std::string_view text, std::size_t max_chars, Visit&& visit) const {
        std::string word;
        std::size_t chars = 0;
        const auto flush = [&] {
            if (chars == 0) return;
            visit(std::string_view(word), chars > max_chars);
            word.clear();
            chars = 0;
        };
        const auto emit = [&](char32_t cp, utf8proc_category_t category) {
            switch (kind_of(cp, category)) {
                case Kind::kSpace:
                    flush();
                    break;
                case Kind::kPunctuation:
                    flush();
                    if (++chars <= max_chars) append_utf8(word, cp);
                    flush();
                    break;
                case Kind::kWord:
                    if (++chars <= max_chars) append_utf8(word, cp);
                    break;
                case Kind::kDropped:
                    break;
            }
        };
        const std::size_t size = text.size();
        std::size_t i = 0;
        while (i < size) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x80) {
                const AsciiEntry entry = ascii_[byte];
                ++i;
                if (entry.kind == Kind::kWord) {
                    if (++chars <= max_chars) word.push_back(entry.out);
                } else if (entry.kind == Kind::kSpace) {
                    flush();
                } else if (entry.kind == Kind::kPunctuation) {
                    flush();
                    if (++chars <= max_chars) word.push_back(entry.out);
                    flush();
                }
                continue;
            }
            const Utf8Char c = decode_utf8(text, i);
            i += c.length;
            if (c.code_point == kInvalidUtf8) {
                // A byte that is no character passes through as part of a word.
                if (++chars <= max_chars) word.push_back(static_cast<char>(byte));
                continue;
            }
            normalizer_.normalize(c.code_point, emit);
        }
        flush();
    }

private:
    enum class Kind : uint8_t { kWord, kSpace, kPunctuation, kDropped };
    struct AsciiEntry {
        Kind kind = Kind::kWord;
        char out = 0;  // the byte it becomes
    };

    static Kind kind_of(char32_t cp, utf8proc_category_t category) noexcept {
        if (BertNormalizer::is_unicode_whitespace(cp, category)) return Kind::kSpace;
        if (cp < 0x80 ? is_bert_punctuation(cp) : category >= UTF8PROC_CATEGORY_PC && category <= UTF8PROC_CATEGORY_PO) {
            return Kind::kPunctuation;
        }
        return Kind::kWord;
    }

    BertNormalizer normalizer_;
    std::array<AsciiEntry, 128> ascii_{};
};

}  // namespace vellum
