// The preset scanners (cl100k_rules.h, o200k_rules.h, gpt2_rules.h) on any bytes: the
// first input byte picks the rule set, the rest is the text. The pieces must cover the
// text, none empty; the 64-byte window scan must cut where the per-piece scan cuts; and
// on ASCII text, where Unicode versions cannot differ, both must cut where PCRE2 running
// tiktoken's pattern does.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tokenizer/split/cl100k_rules.h"
#include "tokenizer/split/gpt2_rules.h"
#include "tokenizer/split/o200k_rules.h"

using namespace vellum;
using vellum::fuzz::check;

namespace {

class Regex {
public:
    explicit Regex(std::string_view pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        if (!code_) std::abort();
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }

    // The ends of the matches, left to right; a gap or an empty match ends the list early.
    std::vector<std::size_t> cuts(std::string_view text) const {
        std::vector<std::size_t> out;
        for (std::size_t pos = 0; pos < text.size();) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                                       PCRE2_ANCHORED, data_, nullptr);
            if (rc < 0) break;
            const PCRE2_SIZE end = pcre2_get_ovector_pointer(data_)[1];
            if (end == pos) break;
            out.push_back(pos = end);
        }
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

std::string cuts_text(const std::vector<std::size_t>& cuts) {
    std::string out;
    for (const std::size_t cut : cuts) out += std::to_string(cut) + " ";
    return out;
}

template <class Rules>
void check_rules(std::string_view text, const Regex& regex) {
    std::vector<std::size_t> scanned;
    std::size_t covered = 0;
    Rules{}.for_each_piece(text, [&](std::string_view piece) {
        check(!piece.empty() && piece.data() == text.data() + covered, "pieces are consecutive and not empty", text);
        scanned.push_back(covered += piece.size());
    });
    check(covered == text.size(), "pieces cover the text", text);
    std::vector<std::size_t> per_piece;
    split_detail::for_each_cut<&Rules::piece_end>(
        text, [&](std::string_view piece) { per_piece.push_back(piece.data() + piece.size() - text.data()); });
    check(scanned == per_piece, "window scan cuts as the per-piece scan", text, cuts_text(scanned),
          cuts_text(per_piece));
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return;
    }
    const std::vector<std::size_t> expected = regex.cuts(text);
    check(scanned == expected, "cuts of ASCII text equal PCRE2's", text, cuts_text(scanned), cuts_text(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const Regex cl100k(
        R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)");
    static const Regex o200k(
        R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
    static const Regex gpt2(R"('(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s)");
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: check_rules<Cl100kRules>(text, cl100k); break;
        case 1: check_rules<O200kRules>(text, o200k); break;
        default: check_rules<Gpt2Rules>(text, gpt2); break;
    }
    return 0;
}
