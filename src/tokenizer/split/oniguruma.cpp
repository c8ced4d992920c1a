#include "tokenizer/split/oniguruma.h"

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellum {

namespace {

// The length of the escape that starts at `pos` (a backslash), with its braces.
std::size_t escape_length(std::string_view regex, std::size_t pos) {
    if (pos + 1 >= regex.size()) return regex.size() - pos;
    const char kind = regex[pos + 1];
    std::size_t end = pos + 2;
    if ((kind == 'p' || kind == 'P' || kind == 'x' || kind == 'o' || kind == 'k' || kind == 'g') &&
        end < regex.size() && (regex[end] == '{' || regex[end] == '<')) {
        const char close = regex[end] == '{' ? '}' : '>';
        const std::size_t found = regex.find(close, end);
        end = found == std::string_view::npos ? regex.size() : found + 1;
    } else if ((kind == 'p' || kind == 'P') && end < regex.size()) {
        end += 1;  // \pL
    }
    return end - pos;
}

// The end of the character class that starts at `pos` (a '['), nested classes included.
std::size_t class_end(std::string_view regex, std::size_t pos) {
    std::size_t depth = 0;
    std::size_t i = pos;
    while (i < regex.size()) {
        const char c = regex[i];
        if (c == '\\') {
            i += escape_length(regex, i);
            continue;
        }
        if (c == '[') {
            ++depth;
            ++i;
            if (i < regex.size() && regex[i] == '^') ++i;
            if (i < regex.size() && regex[i] == ']') ++i;  // a leading ] is literal
            continue;
        }
        ++i;
        if (c == ']' && --depth == 0) return i;
    }
    return regex.size();
}

struct Interval {
    std::size_t length = 0;  // of the braces, 0 when `pos` starts none
    unsigned long low = 0;
    std::string spelled;     // as the other syntax writes it
};

// Oniguruma's largest repeat count; a larger one does not compile there.
constexpr unsigned long kMaxRepeat = 100000;

unsigned long repeat_count(std::string_view digits) {
    unsigned long count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size() || count > kMaxRepeat) {
        throw std::invalid_argument("the regex repeat count " + std::string(digits) + " is larger than " +
                                    std::to_string(kMaxRepeat) + ", the most Oniguruma allows");
    }
    return count;
}

void check_repeat_count(std::string_view digits) {
    if (!digits.empty()) repeat_count(digits);
}

// The bounded repeat {n}, {n,}, {n,m} or {,m} (which is {0,m}) at `pos`.
Interval interval_at(std::string_view regex, std::size_t pos) {
    std::size_t i = pos + 1;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < regex.size() && std::isdigit(static_cast<unsigned char>(regex[i]))) ++i;
        return regex.substr(start, i - start);
    };
    const std::string_view low = digits();
    std::string_view high;
    bool comma = false;
    if (i < regex.size() && regex[i] == ',') {
        comma = true;
        ++i;
        high = digits();
    }
    if (i >= regex.size() || regex[i] != '}' || (low.empty() && high.empty())) return {};
    check_repeat_count(low);
    check_repeat_count(high);
    Interval interval{i + 1 - pos, low.empty() ? 0 : repeat_count(low), "{"};
    interval.spelled.append(low.empty() ? "0" : low);
    if (comma) interval.spelled.append(",").append(high);
    interval.spelled += '}';
    return interval;
}

// \uHHHH, which Oniguruma reads as the code point and PCRE2 refuses, as \x{HHHH}; an
// escaped backslash before the u leaves it alone.
std::string with_hex_escapes(std::string_view regex) {
    std::string out;
    out.reserve(regex.size());
    const auto hex = [&](std::size_t at) { return at < regex.size() && std::isxdigit(static_cast<unsigned char>(regex[at])); };
    for (std::size_t i = 0; i < regex.size(); ++i) {
        if (regex[i] == '\\' && i + 1 < regex.size()) {
            if (regex[i + 1] == 'u' && hex(i + 2) && hex(i + 3) && hex(i + 4) && hex(i + 5)) {
                out.append("\\x{").append(regex.substr(i + 2, 4)).append("}");
                i += 5;
            } else {
                out.append(regex.substr(i, 2));
                ++i;
            }
            continue;
        }
        out += regex[i];
    }
    return out;
}

}  // namespace

std::string from_oniguruma(std::string_view original) {
    const std::string respelled = with_hex_escapes(original);
    const std::string_view regex = respelled;
    std::string out;
    out.reserve(regex.size() + 16);
    std::vector<std::size_t> groups;  // where each open group starts in `out`
    std::size_t atom = std::string::npos;  // where the last atom starts in `out`
    bool single_character = false;         // that atom matches one character
    std::string_view last_atom;            // its text in `regex`
    for (std::size_t i = 0; i < regex.size();) {
        const char c = regex[i];
        std::size_t length = 1;
        if (c == '\\') {
            length = escape_length(regex, i);
            if (i + 1 < regex.size() && regex[i + 1] == 'Q') {
                const std::size_t quote_end = regex.find("\\E", i + 2);
                length = (quote_end == std::string_view::npos ? regex.size() : quote_end + 2) - i;
            }
            atom = out.size();
            single_character = regex.substr(i, 2) != "\\Q";
            last_atom = regex.substr(i, length);
            out.append(regex.substr(i, length));
        } else if (c == '[') {
            length = class_end(regex, i) - i;
            atom = out.size();
            single_character = true;
            last_atom = regex.substr(i, length);
            out.append(regex.substr(i, length));
        } else if (c == '(') {
            groups.push_back(out.size());
            atom = std::string::npos;
            out += c;
        } else if (c == ')') {
            atom = std::string::npos;
            if (!groups.empty()) {
                atom = groups.back();
                groups.pop_back();
            }
            single_character = false;
            last_atom = {};
            out += c;
        } else if (c == '{' && atom != std::string::npos) {
            const Interval interval = interval_at(regex, i);
            if (interval.length == 0) {
                out += c;
                atom = std::string::npos;
            } else {
                length = interval.length;
                const bool repeated = i + length < regex.size() && regex[i + length] == '+';
                if (repeated && single_character && interval.low <= 1) {
                    out.resize(atom);
                    out.append(last_atom);
                    out += interval.low == 0 ? '*' : '+';
                    ++length;
                } else if (repeated) {
                    out.insert(atom, "(?:");
                    out.append(interval.spelled);
                    out += ")+";
                    ++length;
                } else {
                    out.append(interval.spelled);
                }
                atom = std::string::npos;
            }
        } else if (c == '$') {
            const bool after_possessive_space = out.ends_with("\\s++") || out.ends_with("\\s*+");
            out += after_possessive_space ? "$" : "(?m:$)";
            atom = std::string::npos;
        } else if (c == '^') {
            out += "(?m:^)";
            atom = std::string::npos;
        } else if (c == '*' || c == '+' || c == '?' || c == '|') {
            out += c;
            atom = std::string::npos;
        } else {
            // A literal character, with the continuation bytes of its UTF-8 form.
            while (i + length < regex.size() && (static_cast<unsigned char>(regex[i + length]) & 0xC0) == 0x80) {
                ++length;
            }
            atom = out.size();
            single_character = true;
            last_atom = regex.substr(i, length);
            out.append(last_atom);
        }
        i += length;
    }
    return out;
}

}  // namespace vellum
