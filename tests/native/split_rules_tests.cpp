// Native checks of the preset scanners (gpt2_rules.h, cl100k_rules.h, o200k_rules.h):
//  - their 64-byte windows against PCRE2, at every offset across a window's edge;
//  - each against PCRE2 running tiktoken's own pattern, on random texts drawn from every
//    Unicode class the pattern names and on hand-picked edge cases;
//  - on invalid UTF-8, that the pieces cover the input and that an invalid byte splits
//    as U+FFFD would;
//  - the Unicode class table against known code points;
//  - the preset names and known regex spellings.
// Prints "split_rules: N passed, M failed" and exits non-zero on any failure.
//
// PCRE2 reads \s with UCP as Z plus \t-\r, which misses U+0085, so the patterns are
// rewritten with White_Space spelt out; $ is made end-only, as the regex crate reads it.
// PCRE2's Unicode tables may be older than 16.0, so random code points are kept only
// where PCRE2 puts them in the same class as our table.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/split/patterns.h"
#include "tokenizer/split/splitter.h"
#include "tokenizer/split/unicode_classes.h"
#include "tokenizer/utf8.h"

namespace {

using vellum::Cl100kRules;
using vellum::Gpt2Rules;
using vellum::O200kRules;

int passed = 0;
int failed = 0;

void report_failure(const char* what, std::string_view input) {
    ++failed;
    if (failed > 20) return;
    std::printf("FAILED %s on input:", what);
    for (unsigned char c : input) std::printf(" %02x", c);
    std::printf("\n");
}

void check(bool ok, const char* what, std::string_view input = {}) {
    if (ok) {
        ++passed;
    } else {
        report_failure(what, input);
    }
}

constexpr std::string_view kGpt2Pattern =
    R"('(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s)";
constexpr std::string_view kCl100kPattern =
    R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)";
constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// \s as White_Space, inside and outside classes.
std::string with_white_space(std::string_view pattern) {
    std::string out = replace_all(std::string(pattern), "[^\\s", "[^\\t-\\r\\x{85}\\p{Z}");
    out = replace_all(out, "\\S", "[^\\t-\\r\\x{85}\\p{Z}]");
    return replace_all(out, "\\s", "[\\t-\\r\\x{85}\\p{Z}]");
}

class Pcre2Pattern {
public:
    explicit Pcre2Pattern(std::string_view pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        const std::string translated = with_white_space(pattern);
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        if (!code_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            std::printf("pattern does not compile at %zu: %s\n", static_cast<std::size_t>(offset),
                        reinterpret_cast<const char*>(message));
            std::exit(2);
        }
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~Pcre2Pattern() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    Pcre2Pattern(const Pcre2Pattern&) = delete;
    Pcre2Pattern& operator=(const Pcre2Pattern&) = delete;

    // Every match, left to right, with any unmatched text between them as a piece of its
    // own (there should be none: every character starts a match).
    std::vector<std::string> pieces(std::string_view text) const {
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0,
                                       data_, nullptr);
            if (rc < 0) {
                out.emplace_back(text.substr(pos));
                break;
            }
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
            if (ovector[0] > pos) out.emplace_back(text.substr(pos, ovector[0] - pos));
            if (ovector[1] == ovector[0]) {
                out.emplace_back("<empty match>");
                break;
            }
            out.emplace_back(text.substr(ovector[0], ovector[1] - ovector[0]));
            pos = ovector[1];
        }
        return out;
    }

    bool matches_whole(std::string_view text) const {
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                   PCRE2_ANCHORED, data_, nullptr);
        return rc >= 0 && pcre2_get_ovector_pointer(data_)[1] == text.size();
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

template <class Rules>
std::vector<std::string> scanner_pieces(std::string_view text) {
    std::vector<std::string> out;
    Rules{}.for_each_piece(text, [&](std::string_view piece) { out.emplace_back(piece); });
    return out;
}

std::string utf8(char32_t cp) {
    std::string out;
    vellum::append_utf8(out, cp);
    return out;
}

// Code points of one class, as both our table and PCRE2 read them.
struct Pool {
    const char* name;
    std::vector<char32_t> code_points;
};

std::vector<char32_t> sample_class(const std::function<bool(uint8_t)>& in_class, std::string_view pcre2_class,
                                   std::size_t want) {
    std::vector<char32_t> all;
    for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (in_class(vellum::unicode_class_bits(cp))) all.push_back(cp);
    }
    const Pcre2Pattern check_class(pcre2_class);
    std::vector<char32_t> kept;
    const std::size_t step = all.size() / want + 1;
    for (std::size_t i = 0; i < all.size(); i += step) {
        if (check_class.matches_whole(utf8(all[i]))) kept.push_back(all[i]);
    }
    return kept;
}

std::vector<Pool> make_pools() {
    using namespace vellum;
    std::vector<Pool> pools;
    const auto exactly = [](uint8_t bit) { return [bit](uint8_t bits) { return bits == bit; }; };
    pools.push_back({"Lu", sample_class(exactly(kLu), R"(\p{Lu})", 300)});
    pools.push_back({"Ll", sample_class(exactly(kLl), R"(\p{Ll})", 300)});
    pools.push_back({"Lt", sample_class(exactly(kLt), R"(\p{Lt})", 300)});
    pools.push_back({"Lm", sample_class(exactly(kLm), R"(\p{Lm})", 300)});
    pools.push_back({"Lo", sample_class(exactly(kLo), R"(\p{Lo})", 300)});
    pools.push_back({"M", sample_class(exactly(kMark), R"(\p{M})", 300)});
    pools.push_back({"N", sample_class(exactly(kNumber), R"(\p{N})", 300)});
    // Neither letter, mark, number nor whitespace, and assigned (so not Cn to PCRE2).
    pools.push_back({"other", sample_class([](uint8_t bits) { return bits == 0; },
                                           R"([\p{P}\p{S}\p{Cf}\p{Co}\p{Cc}])", 300)});
    pools.push_back({"White_Space", {0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                     0x3000}});
    // Characters the patterns name one by one, in both cases and folded forms.
    std::vector<char32_t> named;
    for (char c : std::string_view("'sdmtlvreSDMTLVRE \r\n\t\v\f/09aZ!._")) named.push_back(static_cast<unsigned char>(c));
    named.push_back(0x017F);  // LATIN SMALL LETTER LONG S, which folds to s
    named.push_back(0x212A);  // KELVIN SIGN, which folds to k
    named.push_back(0x200D);  // ZERO WIDTH JOINER
    named.push_back(0x1F600);
    pools.push_back({"named", named});
    return pools;
}

std::string random_text(std::mt19937& rng, const std::vector<Pool>& pools, std::size_t max_length) {
    std::uniform_int_distribution<std::size_t> length(0, max_length);
    std::uniform_int_distribution<std::size_t> pick_pool(0, pools.size() + 2);
    std::string text;
    for (std::size_t i = length(rng); i > 0; --i) {
        // The named characters come up more often: they are where the rules branch.
        std::size_t p = pick_pool(rng);
        if (p >= pools.size()) p = pools.size() - 1;
        const std::vector<char32_t>& cps = pools[p].code_points;
        if (cps.empty()) continue;
        text += utf8(cps[std::uniform_int_distribution<std::size_t>(0, cps.size() - 1)(rng)]);
    }
    return text;
}

const std::vector<std::string>& edge_cases() {
    static const std::vector<std::string> cases = [] {
        std::vector<std::string> out = {
            "", "\r", "\n", "\r\n", "\n\r", "\r\n\r\n", " \r\n", "\r\n ", "a\r\n\r\nb", "a \n \n b",
            "x  \n  ", "x  \n  y", "x \t\r\n\t y", "trailing   ", "trailing \n", "trailing\n\n", "  \n",
            "1", "12", "123", "1234", "12345", "123456", "1234567", "a1234567b", " 1234567 ", "\u00b2\u00b3\u00b9",
            "\u0661\u0662\u0663\u0664",  // Arabic-Indic digits
            "'s 't 're 've 'm 'll 'd", "'S 'T 'RE 'VE 'M 'LL 'D", "'Re 'rE 'Ll 'lL 'Ve 'vE",
            "it's IT'S It'S don't DON'T we've WE'VE they're THEY'RE", "'\u017F x'\u017F X'\u017F",
            "'", "''", "'''s", "x'", "x''s", "'x", "!'s", " 's", "  's",
            "e\u0301 E\u0301 \u0301\u0301 a\u0301\u0301b !\u0301 \u0301x",
            "\u3000\u3000a \u00A0b \u0085c \u2028d \u2029\u2029",
            "a\u3000", "a\u3000\u3000", "\u0085", "\n\u0085\n",
            "HELLO world HELLOworld Hello hELLO \u01C5ungla \u02B0ello ABC\u02B0def ABC\u02B0 ",
            "/path/to\n/x !!\n/\n/ !!\r\n", "$$ \u20AC \u2014\u2014 \U0001F600\U0001F600a",
            "\U0001F468\u200D\U0001F469\u200D\U0001F467 \u270B\U0001F3FD",
            "\u4E2D\u6587 \u041F\u0440\u0438\u0432\u0435\u0442 \u0645\u0631\u062D\u0628\u0627",
            "\u0928\u092E\u0938\u094D\u0924\u0947 \u0393\u03B5\u03B9\u03AC",
        };
        out.push_back(std::string(40, ' '));
        out.push_back(std::string(7, '\t') + "x");
        return out;
    }();
    return cases;
}

template <class Rules>
void test_against_pcre2(const char* name, std::string_view pattern, const std::vector<Pool>& pools) {
    const Pcre2Pattern regex(pattern);
    std::mt19937 rng(20261216);
    const auto compare = [&](const std::string& text) {
        check(scanner_pieces<Rules>(text) == regex.pieces(text), name, text);
    };
    for (const std::string& text : edge_cases()) compare(text);
    for (int i = 0; i < 20000; ++i) compare(random_text(rng, pools, 24));
    // Long texts: runs and contexts longer than any the short ones reach.
    for (int i = 0; i < 200; ++i) compare(random_text(rng, pools, 400));
}

// The 64-byte windows of the scanners (ascii_blocks.h), against PCRE2: texts of mostly
// ASCII bytes, where windows decide the starts, with each piece shape, and each class of
// character that ends a window early, at every offset across a window's edge. Every
// window begins at a piece start, so the fillers vary what came before the edge too.
template <class Rules>
void test_windows(const char* name, std::string_view pattern, const std::vector<Pool>& pools) {
    const Pcre2Pattern regex(pattern);
    const auto compare = [&](const std::string& text) {
        check(scanner_pieces<Rules>(text) == regex.pieces(text), name, text);
    };
    const std::string shapes[] = {
        "don't", "DON'T", "we'LL", "x'rE", "x's's's", "'s", " 's", "  's", ".'s", "'sam", "x'ſ",
        "HelloWorld", "aBc", "ABCdef", "abcDEF", "a1b2", "1234567", "2024", " 12", "$100",
        "\n", "\n\n", "\r\n", " \n", "\n x", "\n   x", "  \n \n x", "\n \n", "\t\tx", "\t.",
        "x.\n\ny", "x.\n  y", ".\n/x", ".\n/*y", ");\n// c", "//\n//", "a/\n/b", " (b", "..b", "(b",
        "   ", " !!", "!! x", "\v\f x", "_x", "\x01x", "' x", "''s", "x'\n",
    };
    const std::string fillers[] = {"ab cd ef. ", "x", " ", "\n", "12", "A.", "z'", "/"};
    for (const std::string& shape : shapes) {
        for (const std::string& filler : fillers) {
            for (std::size_t before = 0; before <= 70; ++before) {
                std::string text;
                while (text.size() < before) text += filler;
                text.resize(before);
                text += shape;
                text += " and more text after it, long enough for one more window to start.";
                compare(text);
            }
        }
    }
    for (const Pool& pool : pools) {
        for (std::size_t i = 0; i < pool.code_points.size(); i += 7) {
            const std::string c = utf8(pool.code_points[i]);
            for (std::size_t before = 0; before <= 66; ++before) {
                const std::string base = "The quick brown fox's jumps  over\n\nthe lazy dog. 1234, !! ";
                std::string text;
                while (text.size() < before) text += base;
                text.resize(before);
                text += c + "x " + c + c + " y\n" + base + base;
                compare(text);
            }
        }
    }
    // Random ASCII-heavy texts, with a character of another script now and then.
    std::mt19937 rng(64);
    const std::string_view alphabet[] = {"a", "b", "s", "t", "l", "e", "v", "r", "d", "m", "S", "L", "E", "A", "0",
                                         "9", " ", " ", "\n", "\r", "\t", "\v", ".", "'", "'", "/", "!", "_"};
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        const std::size_t length = 60 + rng() % 300;
        const std::size_t letters = 3 + rng() % (std::size(alphabet) - 2);
        while (text.size() < length) {
            if (rng() % 40 == 0) {
                const std::vector<char32_t>& cps = pools[rng() % pools.size()].code_points;
                if (!cps.empty()) text += utf8(cps[rng() % cps.size()]);
                continue;
            }
            text += alphabet[rng() % letters];
        }
        compare(text);
    }
}

// One unit of a test text: a valid character or one invalid byte.
struct Unit {
    std::string bytes;
    bool invalid;
};

// Invalid bytes split as U+FFFD does, and no byte is lost or repeated.
template <class Rules>
void test_invalid_utf8(const char* name, const std::vector<Pool>& pools) {
    std::mt19937 rng(7);
    const std::string invalid_bytes[] = {"\x80", "\xbf", "\xc0", "\xc1", "\xf5", "\xff", "\xe3\x80", "\xf0\x9f\x98",
                                         "\xed\xa0\x80"};
    for (int i = 0; i < 5000; ++i) {
        std::string raw, replaced;
        std::vector<std::size_t> raw_at{0}, replaced_at{0};  // offsets after each unit
        const std::string base = random_text(rng, pools, 12);
        for (std::size_t pos = 0; pos <= base.size();) {
            if (rng() % 3 == 0) {
                // A truncated or invalid sequence: decode_utf8 reports one unit per byte.
                const std::string& bad = invalid_bytes[rng() % std::size(invalid_bytes)];
                for (char byte : bad) {
                    raw += byte;
                    replaced += "\xef\xbf\xbd";
                    raw_at.push_back(raw.size());
                    replaced_at.push_back(replaced.size());
                }
            }
            if (pos == base.size()) break;
            const std::size_t length = vellum::decode_utf8(base, pos).length;
            raw.append(base, pos, length);
            replaced.append(base, pos, length);
            raw_at.push_back(raw.size());
            replaced_at.push_back(replaced.size());
            pos += length;
        }
        // A truncated sequence followed by continuation bytes may have become valid.
        std::vector<std::size_t> decoded_at{0};
        for (std::size_t pos = 0; pos < raw.size(); pos += vellum::decode_utf8(raw, pos).length) {
            decoded_at.push_back(pos + vellum::decode_utf8(raw, pos).length);
        }
        if (decoded_at != raw_at) continue;
        std::string joined;
        std::vector<std::size_t> raw_cuts, replaced_cuts;
        for (const std::string& piece : scanner_pieces<Rules>(raw)) {
            check(!piece.empty(), name, raw);
            joined += piece;
            raw_cuts.push_back(joined.size());
        }
        check(joined == raw, name, raw);
        std::size_t end = 0;
        for (const std::string& piece : scanner_pieces<Rules>(replaced)) replaced_cuts.push_back(end += piece.size());
        // The cuts, as unit counts, must be the same in both texts.
        std::vector<std::size_t> raw_units, replaced_units;
        for (std::size_t cut : raw_cuts) raw_units.push_back(std::lower_bound(raw_at.begin(), raw_at.end(), cut) - raw_at.begin());
        for (std::size_t cut : replaced_cuts) {
            replaced_units.push_back(std::lower_bound(replaced_at.begin(), replaced_at.end(), cut) - replaced_at.begin());
        }
        check(raw_units == replaced_units, name, raw);
    }
}

void test_unicode_table() {
    using namespace vellum;
    struct Known {
        char32_t cp;
        uint8_t bits;
    };
    const Known known[] = {
        {'A', kLu}, {'z', kLl}, {'5', kNumber}, {' ', kWhiteSpace}, {'\t', kWhiteSpace}, {'\r', kWhiteSpace},
        {'\x1c', 0}, {'_', 0}, {0x00C0, kLu}, {0x00DF, kLl}, {0x017F, kLl}, {0x01C5, kLt}, {0x1F88, kLt},
        {0x02B0, kLm}, {0x3005, kLm}, {0x05D0, kLo}, {0x4E2D, kLo}, {0x20000, kLo}, {0x0301, kMark},
        {0x0903, kMark}, {0x20DD, kMark}, {0xFE0F, kMark}, {0x00B2, kNumber}, {0x0660, kNumber},
        {0x2167, kNumber}, {0xFF15, kNumber}, {0x0085, kWhiteSpace}, {0x00A0, kWhiteSpace},
        {0x1680, kWhiteSpace}, {0x2000, kWhiteSpace}, {0x200A, kWhiteSpace}, {0x2028, kWhiteSpace},
        {0x2029, kWhiteSpace}, {0x202F, kWhiteSpace}, {0x205F, kWhiteSpace}, {0x3000, kWhiteSpace},
        {0x200B, 0}, {0x180E, 0}, {0xFEFF, 0}, {0x200D, 0}, {0x1F600, 0}, {0xFFFD, 0}, {0xE000, 0},
        {0xD800, 0}, {0x10FFFF, 0}, {0x110000, 0}, {vellum::kInvalidUtf8, 0},
        // New in Unicode 16.0, which tiktoken 0.14 splits as letters.
        {0x105C0, kLo}, {0x10D50, kLu}, {0x10D70, kLl}, {0x1C89, kLu}, {0x1C8A, kLl}, {0x16D40, kLm},
    };
    for (const Known& k : known) check(unicode_class_bits(k.cp) == k.bits, "unicode class table", utf8(k.cp < 0x110000 ? k.cp : 0));
    int white_space = 0;
    for (char32_t cp = 0; cp < 0x110000; ++cp) white_space += (unicode_class_bits(cp) & kWhiteSpace) != 0;
    check(white_space == 25, "White_Space has 25 code points");
}

template <class Rules>
bool holds(const std::optional<vellum::Splitter>& splitter) {
    return splitter && std::holds_alternative<Rules>(*splitter);
}

void test_registry() {
    using vellum::preset_for_regex;
    using vellum::preset_splitter;
    check(holds<Gpt2Rules>(preset_splitter("gpt2")), "preset gpt2");
    check(holds<Gpt2Rules>(preset_splitter("r50k_base")), "preset r50k_base");
    check(holds<Gpt2Rules>(preset_splitter("p50k_base")), "preset p50k_base");
    check(holds<Cl100kRules>(preset_splitter("cl100k_base")), "preset cl100k_base");
    check(holds<O200kRules>(preset_splitter("o200k_base")), "preset o200k_base");
    check(!preset_splitter("o200k").has_value(), "no preset o200k");
    check(!preset_splitter("").has_value(), "no preset with an empty name");
    check(holds<Gpt2Rules>(preset_for_regex(kGpt2Pattern)), "gpt2 pat_str");
    check(holds<Cl100kRules>(preset_for_regex(kCl100kPattern)), "cl100k pat_str");
    check(holds<O200kRules>(preset_for_regex(kO200kPattern)), "o200k pat_str");
    check(holds<Gpt2Rules>(preset_for_regex(
              R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)")),
          "HF ByteLevel regex");
    // One character off is another regex.
    check(!preset_for_regex(std::string(kCl100kPattern) + "|x").has_value(), "cl100k pat_str with more");
    check(!preset_for_regex(std::string(kO200kPattern.substr(1))).has_value(), "o200k pat_str less a byte");
    check(vellum::preset_names() == "cl100k_base, gpt2, o200k_base, p50k_base, r50k_base", "preset names");
}

}  // namespace

int main() {
    test_unicode_table();
    test_registry();
    const std::vector<Pool> pools = make_pools();
    for (const Pool& pool : pools) check(!pool.code_points.empty(), pool.name);
    test_against_pcre2<Gpt2Rules>("gpt2 rules against PCRE2", kGpt2Pattern, pools);
    test_against_pcre2<Cl100kRules>("cl100k rules against PCRE2", kCl100kPattern, pools);
    test_against_pcre2<O200kRules>("o200k rules against PCRE2", kO200kPattern, pools);
    test_windows<Gpt2Rules>("gpt2 windows against PCRE2", kGpt2Pattern, pools);
    test_windows<Cl100kRules>("cl100k windows against PCRE2", kCl100kPattern, pools);
    test_windows<O200kRules>("o200k windows against PCRE2", kO200kPattern, pools);
    test_invalid_utf8<Gpt2Rules>("gpt2 rules on invalid UTF-8", pools);
    test_invalid_utf8<Cl100kRules>("cl100k rules on invalid UTF-8", pools);
    test_invalid_utf8<O200kRules>("o200k rules on invalid UTF-8", pools);
    std::printf("split_rules: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
