/*
 * Rewrites a text through a list of steps, each taking the whole output of the one before. The
 * normal forms and lowercasing split their input at invalid bytes, transform the valid stretches
 * and copy the bytes between them, so utf8proc is given valid UTF-8 only. The helpers append to a
 * fresh string and share no state; a failure inside utf8proc leaves apply() as an exception.
 */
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
    // start is the first byte not yet handed on, pos the byte being decoded. For "ab\xFFc" the
    // calls are run("ab"), bad(0xFF), run("c"); two invalid bytes in a row give no empty run
    // between them.
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = decode_utf8(text, pos);
        if (c.code_point == kInvalidUtf8) {
            if (pos > start) run(text.substr(start, pos - start));
            bad(text[pos]);
            // The next run begins one byte on. This agrees with the advance of pos below only
            // while decode_utf8 gives an invalid byte the length 1.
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
        // lowercase and prefix_space have no utf8proc options; apply() handles both before it
        // would reach normal_form.
        default: return static_cast<utf8proc_option_t>(0);
    }
}

void append_normal_form(std::string& out, std::string_view valid, utf8proc_option_t options) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                                 static_cast<utf8proc_ssize_t>(valid.size()), &mapped, options);
    // On failure utf8proc_map returns a negative code and leaves no buffer behind, so nothing
    // leaks by throwing before `owned` takes the pointer. On success the buffer comes from malloc,
    // hence std::free.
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

void append_lowercase(std::string& out, std::string_view valid) {
    // ASCII needs no context: the common case takes one pass without decoding.
    bool ascii = true;
    for (const char c : valid) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        for (const char c : valid) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        return;
    }
    for (std::size_t pos = 0; pos < valid.size();) {
        const Utf8Char c = decode_utf8(valid, pos);
        pos += c.length;
        // The one character whose full lowercase mapping is longer than its simple one.
        if (c.code_point == 0x130) {
            out.append("i\xCC\x87");
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.code_point))));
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
                // Looks at the text as the earlier steps left it, and a second prefix_space adds
                // nothing: "ab" becomes " ab" and then stays.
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
