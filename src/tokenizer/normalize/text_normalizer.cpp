#include "tokenizer/normalize/text_normalizer.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

#include <utf8proc.h>

#include "tokenizer/normalize/bert_normalizer.h"
#include "tokenizer/pipeline/char_rewrite.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

utf8proc_option_t options_of(UnicodeForm::Form form) {
    switch (form) {
        case UnicodeForm::Form::nfc: return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
        case UnicodeForm::Form::nfd: return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
        case UnicodeForm::Form::nfkc:
            return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
        case UnicodeForm::Form::nfkd:
            return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    }
    return static_cast<utf8proc_option_t>(0);
}

// A character before which no normal form looks back: it combines with nothing before
// it (a starter that is never the second of a composition, nor a Hangul vowel or final).
bool starts_segment(char32_t cp, const utf8proc_property_t* property) {
    if (cp < 0x80) return true;
    if (property->combining_class != 0) return false;
    if ((cp >= 0x1161 && cp <= 0x1175) || (cp >= 0x11A8 && cp <= 0x11C2)) return false;
    return property->comb_index == UINT16_MAX || property->comb_index < 0x8000;
}

// Nothing in a one-character segment changes when the character has no decomposition.
bool unchanged_alone(char32_t cp, const utf8proc_property_t* property) {
    return cp < 0x80 || (property->decomp_seqindex == UINT16_MAX && !(cp >= 0xAC00 && cp <= 0xD7A3));
}

std::string normal_form(std::string_view segment, utf8proc_option_t options) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(segment.data()),
                                                 static_cast<utf8proc_ssize_t>(segment.size()), &mapped, options);
    if (length < 0) throw std::runtime_error(std::string("Unicode normalisation failed: ") + utf8proc_errmsg(length));
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// The k-th character of a segment's normal form takes the range of the k-th character of
// the segment, or of its last when the form is longer: a composition keeps the range of
// its first character and a decomposition that of the character it came from, as the
// peer aligns them.
void align_segment(const NormalizedString& text, std::size_t start, std::size_t end, std::string_view normal,
                   NormalizedString::Rewrite& rewrite) {
    const std::string& s = text.text();
    std::size_t in = start;
    std::size_t in_length = decode_utf8(s, in).length;
    for (std::size_t out = 0; out < normal.size();) {
        const std::size_t out_length = decode_utf8(normal, out).length;
        rewrite.append(normal.substr(out, out_length), text.original_range(in, in + in_length));
        out += out_length;
        if (in + in_length < end) {
            in += in_length;
            in_length = decode_utf8(s, in).length;
        }
    }
}

bool is_white_space(char32_t cp) {
    return BertNormalizer::is_unicode_whitespace(cp, BertNormalizer::category_of(cp));
}

}  // namespace

void UnicodeForm::apply(NormalizedString& text) const {
    // Segments (a starter and what may combine with it) are normalised on their own, and
    // every character of a segment's result takes the segment's range.
    const std::string& s = text.text();
    const utf8proc_option_t options = options_of(form);
    std::optional<NormalizedString::Rewrite> rewrite;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const Utf8Char first = decode_utf8(s, pos);
        // ASCII followed by ASCII (or nothing) is a segment that no form changes.
        if (first.code_point == kInvalidUtf8 ||
            (first.code_point < 0x80 && (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80))) {
            pos += first.length;
            continue;
        }
        const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(first.code_point));
        bool alone = unchanged_alone(first.code_point, property);
        std::size_t end = pos + first.length;
        while (end < s.size()) {
            const Utf8Char next = decode_utf8(s, end);
            if (next.code_point == kInvalidUtf8) break;
            const utf8proc_property_t* next_property =
                utf8proc_get_property(static_cast<utf8proc_int32_t>(next.code_point));
            if (starts_segment(next.code_point, next_property)) break;
            alone = false;
            end += next.length;
        }
        if (!alone) {
            const std::string_view segment(s.data() + pos, end - pos);
            const std::string normal = normal_form(segment, options);
            if (normal != segment) {
                if (!rewrite) rewrite.emplace(text);
                rewrite->keep(kept, pos);
                align_segment(text, pos, end, normal, *rewrite);
                kept = end;
            }
        }
        pos = end;
    }
    if (!rewrite) return;
    rewrite->keep(kept, s.size());
    rewrite->commit();
}

void Lowercase::apply(NormalizedString& text) const {
    map_chars(text, [](char32_t cp, std::string& out) {
        if (cp < 0x80) {
            if (cp < 'A' || cp > 'Z') return false;
            out.push_back(static_cast<char>(cp + 32));
            return true;
        }
        if (cp == 0x130) {
            out.append("i\xCC\x87");
            return true;
        }
        const auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
        if (lower == cp) return false;
        append_utf8(out, lower);
        return true;
    }, [](unsigned char byte) { return byte < 'A' || byte > 'Z'; });
}

void StripAccents::apply(NormalizedString& text) const {
    map_chars(text, [](char32_t cp, std::string&) {
        return cp >= 0x300 && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_MN;
    }, [](unsigned char) { return true; });
}

void Strip::apply(NormalizedString& text) const {
    const std::string& s = text.text();
    std::size_t start = 0;
    std::size_t end = s.size();
    if (left) {
        while (start < end) {
            const Utf8Char c = decode_utf8(s, start);
            if (c.code_point == kInvalidUtf8 || !is_white_space(c.code_point)) break;
            start += c.length;
        }
    }
    if (right) {
        while (end > start) {
            // The last character: step back over continuation bytes to a valid start.
            std::size_t begin = end - 1;
            while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
            const Utf8Char c = decode_utf8(s, begin);
            if (c.code_point == kInvalidUtf8 || begin + c.length != end || !is_white_space(c.code_point)) break;
            end = begin;
        }
    }
    if (start == 0 && end == s.size()) return;
    NormalizedString::Rewrite rewrite(text);
    rewrite.keep(start, end);
    rewrite.commit();
}

void ReplaceString::apply(NormalizedString& text) const {
    const std::string& s = text.text();
    std::size_t found = s.find(pattern);
    if (found == std::string::npos) return;
    NormalizedString::Rewrite rewrite(text);
    std::size_t kept = 0;
    while (found != std::string::npos) {
        rewrite.keep(kept, found);
        rewrite.replace_last_char(found, found + pattern.size(), content);
        kept = found + pattern.size();
        found = s.find(pattern, kept);
    }
    rewrite.keep(kept, s.size());
    rewrite.commit();
}

void ReplaceRegex::apply(NormalizedString& text) const {
    const std::string& s = text.text();
    std::optional<NormalizedString::Rewrite> rewrite;
    std::size_t kept = 0;
    regex.for_each_span(s, [&](std::string_view span, bool match) {
        if (!match) return;
        const std::size_t start = static_cast<std::size_t>(span.data() - s.data());
        if (!rewrite) rewrite.emplace(text);
        rewrite->keep(kept, start);
        rewrite->replace_last_char(start, start + span.size(), content);
        kept = start + span.size();
    });
    if (!rewrite) return;
    rewrite->keep(kept, s.size());
    rewrite->commit();
}

void Prepend::apply(NormalizedString& text) const {
    if (text.empty() || prepend.empty()) return;
    NormalizedString::Rewrite rewrite(text);
    rewrite.insert(0, prepend);
    rewrite.keep(0, text.size());
    rewrite.commit();
}

void Bert::apply(NormalizedString& text) const {
    map_chars(text, [&](char32_t cp, std::string& out) {
        if (cp < 0x80) {
            const int16_t mapped = normalizer.ascii(static_cast<unsigned char>(cp));
            if (mapped == static_cast<int16_t>(cp)) return false;
            if (mapped != BertNormalizer::kDropped) out.push_back(static_cast<char>(mapped));
            return true;
        }
        bool same = true;
        int emitted = 0;
        normalizer.normalize(cp, [&](char32_t c, utf8proc_category_t) {
            ++emitted;
            same = same && c == cp;
            append_utf8(out, c);
        });
        return !(same && emitted == 1);
    }, [&](unsigned char byte) { return normalizer.ascii(byte) == static_cast<int16_t>(byte); });
}

}  // namespace vellum
