#include "tokenizer/normalize/normalizer.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <utf8proc.h>

#include "tokenizer/utf8.h"

namespace vellum {

namespace {

using Step = Normalizer::Step;

// Calls run(valid) for each maximal run of valid UTF-8 and bad(byte) for each invalid
// byte, in order.
template <class Run, class Bad>
void for_each_valid_run(std::string_view text, Run&& run, Bad&& bad) {
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = decode_utf8(text, pos);
        if (c.code_point == kInvalidUtf8) {
            if (pos > start) run(text.substr(start, pos - start));
            bad(text[pos]);
            start = pos + 1;
        }
        pos += c.length;
    }
    if (pos > start) run(text.substr(start, pos - start));
}

utf8proc_option_t options_of(Step step) {
    switch (step) {
        case Step::nfc: return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
        case Step::nfd: return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
        case Step::nfkc: return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
        case Step::nfkd: return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
        default: return static_cast<utf8proc_option_t>(0);
    }
}

void append_normal_form(std::string& out, std::string_view valid, utf8proc_option_t options) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                                 static_cast<utf8proc_ssize_t>(valid.size()), &mapped, options);
    if (length < 0) throw std::runtime_error(std::string("Unicode normalisation failed: ") + utf8proc_errmsg(length));
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

std::string normal_form(std::string_view text, Step step) {
    std::string out;
    out.reserve(text.size());
    for_each_valid_run(
        text, [&](std::string_view valid) { append_normal_form(out, valid, options_of(step)); },
        [&](char byte) { out.push_back(byte); });
    return out;
}

// Unicode's Cased: the letters with a case, and the few others that the derived
// property adds (modifier letters such as U+02B0, circled letters U+24B6..U+24E9, ...).
bool is_cased(utf8proc_int32_t cp) {
    const utf8proc_category_t category = utf8proc_category(cp);
    if (category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT) {
        return true;
    }
    return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// Unicode's Case_Ignorable: marks, format characters, modifiers, and the word-internal
// punctuation of the word-break rules.
bool is_case_ignorable(utf8proc_int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            break;
    }
    switch (cp) {
        case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF: case 0xB4:
        case 0xB7: case 0xB8: case 0x387: case 0x55F: case 0x5F4: case 0x2018: case 0x2019: case 0x2024:
        case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// The code points of a run of valid UTF-8.
std::vector<utf8proc_int32_t> code_points(std::string_view valid) {
    std::vector<utf8proc_int32_t> points;
    points.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        const Utf8Char c = decode_utf8(valid, pos);
        points.push_back(static_cast<utf8proc_int32_t>(c.code_point));
        pos += c.length;
    }
    return points;
}

// Rust's rule for U+03A3: final when a cased character comes before it and none after
// it, looking past case-ignorable characters both ways.
bool sigma_is_final(const std::vector<utf8proc_int32_t>& points, std::size_t i) {
    bool cased_before = false;
    for (std::size_t k = i; k-- > 0;) {
        if (is_case_ignorable(points[k])) continue;
        cased_before = is_cased(points[k]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t k = i + 1; k < points.size(); ++k) {
        if (is_case_ignorable(points[k])) continue;
        return !is_cased(points[k]);
    }
    return true;
}

void append_lowercase(std::string& out, std::string_view valid) {
    // ASCII needs no context: the common case takes one pass without decoding.
    bool ascii = true;
    for (const char c : valid) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        for (const char c : valid) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        return;
    }
    const std::vector<utf8proc_int32_t> points = code_points(valid);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const utf8proc_int32_t cp = points[i];
        if (cp == 0x130) {
            append_utf8(out, U'i');
            append_utf8(out, 0x307);
        } else if (cp == 0x3A3) {
            append_utf8(out, sigma_is_final(points, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
        }
    }
}

std::string lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_valid_run(
        text, [&](std::string_view valid) { append_lowercase(out, valid); }, [&](char byte) { out.push_back(byte); });
    return out;
}

}  // namespace

std::string Normalizer::apply(std::string_view text) const {
    std::string current(text);
    for (const Step step : steps_) {
        switch (step) {
            case Step::lowercase:
                current = lowercase(current);
                break;
            case Step::prefix_space:
                if (!current.empty() && current.front() != ' ') current.insert(current.begin(), ' ');
                break;
            default:
                current = normal_form(current, step);
                break;
        }
    }
    return current;
}

}  // namespace vellum
