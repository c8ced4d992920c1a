// Native checks of the Unigram model and the precompiled charsmap, on small fixtures:
//  - charsmap rules, U+FFFD for invalid bytes, NUL and out-of-range values, corrupt and
//    oversized tries;
//  - Viterbi cuts, tie-breaking, unknown fusion, byte fallback and the two peers'
//    differences in scoring;
//  - the double-array trie against a plain prefix scan, on random vocabularies.
// Prints "N passed, M failed" and exits non-zero on any failure.

#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tokenizer/model/unigram/piece_trie.h"
#include "tokenizer/model/unigram/unigram_model.h"
#include "tokenizer/normalize/precompiled.h"

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAILED %s\n", what.c_str());
}

using vellum::UnigramModel;
using vellum::UnigramPiece;
using vellum::UnigramPieceKind;
using vellum::UnigramRules;
using vellum::UnigramConfig;

UnigramModel model(std::vector<UnigramPiece> pieces, std::optional<int32_t> unk, bool byte_fallback = false,
                   UnigramRules rules = UnigramRules::huggingface) {
    UnigramConfig config;
    config.pieces = std::move(pieces);
    config.unk_id = unk;
    config.byte_fallback = byte_fallback;
    config.rules = rules;
    return UnigramModel(std::move(config));
}

// "id:start-end" per token, space separated.
std::string cut(const UnigramModel& m, const std::string& text) {
    std::vector<vellum::ModelToken> out;
    m.tokenize(text, out);
    std::string s;
    for (const auto& t : out) {
        if (!s.empty()) s += ' ';
        s += std::to_string(t.id) + ":" + std::to_string(t.start) + "-" + std::to_string(t.end);
    }
    return s;
}

void expect(const UnigramModel& m, const std::string& text, const std::string& want, const std::string& what) {
    const std::string got = cut(m, text);
    check(got == want, what + ": got \"" + got + "\", want \"" + want + "\"");
}

void test_viterbi() {
    // The best total wins over the longest match: "abcd" (10) beats "abc"+"d" (5+0).
    const UnigramModel m = model({{"<unk>", 0.0},
                                  {"a", 0.0},
                                  {"b", 0.0},
                                  {"c", 0.0},
                                  {"d", 0.0},
                                  {"cd", 1.0},
                                  {"ab", 2.0},
                                  {"abc", 5.0},
                                  {"abcd", 10.0}},
                                 0);
    // "xx" are two unknown characters fused into one token.
    expect(m, "abcdacdxx", "8:0-4 1:4-5 5:5-7 0:7-9", "best path and fused unknowns");
    expect(m, "", "", "empty text");
    // Ties go to the path whose last piece starts earliest.
    const UnigramModel tie = model({{"<unk>", 0.0}, {"a", -1.0}, {"b", -1.0}, {"ab", -2.0}}, 0);
    expect(tie, "ab", "3:0-2", "a tie keeps the longer last piece");
    const UnigramModel tie2 = model({{"<unk>", 0.0}, {"a", -1.0}, {"bc", -1.0}, {"ab", -1.0}, {"c", -1.0}}, 0);
    expect(tie2, "abc", "1:0-1 2:1-3", "a tie keeps the last piece that starts earliest");
}

void test_unknowns() {
    // Unknown characters score the lowest score less 10: -15 each here, so the piece wins.
    const UnigramModel m = model({{"<unk>", 0.0}, {"a", -2.0}, {"xy", -5.0}}, 0);
    expect(m, "xy", "2:0-2", "a piece beats two unknowns");
    // Multi-byte characters stay whole in an unknown token.
    expect(m, "a\xc3\xa9\xe2\x98\x83" "a", "1:0-1 0:1-6 1:6-7", "unknown multi-byte characters fuse");
    // Two unknowns (20 each) beat "xy" (30). HuggingFace then looks the fused run up and
    // finds the piece; SentencePiece keeps it unknown.
    const UnigramModel hf = model({{"<unk>", 50.0}, {"a", 30.0}, {"xy", 30.0}}, 0);
    expect(hf, "xy", "2:0-2", "huggingface: a fused run that is a piece");
    const UnigramModel sp = model({{"<unk>", 50.0, UnigramPieceKind::unknown}, {"a", 30.0}, {"xy", 30.0}}, 0, false,
                                  UnigramRules::sentencepiece);
    expect(sp, "xy", "0:0-2", "sentencepiece: a fused run stays unknown");
    // Without unk_id, an uncovered character is refused rather than dropped.
    const UnigramModel none = model({{"a", -1.0}}, std::nullopt);
    expect(none, "aa", "0:0-1 0:1-2", "no unk_id, covered text");
    bool threw = false;
    try {
        cut(none, "ab");
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    check(threw, "no unk_id and an uncovered character throws");
    threw = false;
    try {
        model({{"a", -1.0}}, 3);
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    check(threw, "unk_id outside the vocabulary throws");
}

std::vector<UnigramPiece> with_bytes(std::vector<UnigramPiece> pieces, UnigramPieceKind kind, bool skip_e2 = false) {
    static const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        if (skip_e2 && b == 0xE2) continue;
        pieces.push_back({std::string{'<', '0', 'x', digits[b >> 4], digits[b & 15], '>'}, 0.0, kind});
    }
    return pieces;
}

void test_byte_fallback() {
    const UnigramModel m = model(with_bytes({{"<unk>", 0.0}, {"a", -1.0}}, UnigramPieceKind::normal), 0, true);
    // U+2603 is E2 98 83: ids 2 + byte. Every byte token spans the whole run.
    expect(m, "a\xe2\x98\x83", "1:0-1 228:1-4 154:1-4 133:1-4", "byte fallback, one token per byte");
    // A byte piece missing gives the unknown token for the run.
    const UnigramModel gap = model(with_bytes({{"<unk>", 0.0}, {"a", -1.0}}, UnigramPieceKind::normal, true), 0, true);
    expect(gap, "a\xe2\x98\x83", "1:0-1 0:1-4", "byte fallback with a byte missing");
    // SentencePiece: byte pieces never match the text that spells them.
    const UnigramModel sp = model(with_bytes({{"<unk>", 0.0, UnigramPieceKind::unknown}, {"a", -1.0}},
                                             UnigramPieceKind::byte),
                                  0, true, UnigramRules::sentencepiece);
    expect(sp, "<0x41>", "62:0-6 50:0-6 122:0-6 54:0-6 51:0-6 64:0-6", "sentencepiece: byte pieces are not in the search");
}

void test_sentencepiece_kinds() {
    // A user-defined piece always wins; control and unused pieces never match.
    const UnigramModel sp = model({{"<unk>", 0.0, UnigramPieceKind::unknown},
                                   {"<s>", 0.0, UnigramPieceKind::control},
                                   {"a", -1.0},
                                   {"b", -1.0},
                                   {"ab", -0.5},
                                   {"ba", -100.0, UnigramPieceKind::user_defined},
                                   {"aa", 5.0, UnigramPieceKind::unused}},
                                  0, false, UnigramRules::sentencepiece);
    expect(sp, "aba", "2:0-1 5:1-3", "a user-defined piece beats a better normal cut");
    expect(sp, "aa", "2:0-1 2:1-2", "an unused piece never matches");
    expect(sp, "<s>", "0:0-3", "a control piece never matches");
    // The lowest score is over the normal pieces in SentencePiece (5, so "x" unknown
    // scores -5 and x+a 15 beats xa's 5) and over every piece in HuggingFace (the
    // control piece's -50, so x+a scores -40 and loses).
    const UnigramModel low = model({{"<unk>", 0.0, UnigramPieceKind::unknown},
                                    {"<s>", -50.0, UnigramPieceKind::control},
                                    {"a", 20.0},
                                    {"xa", 5.0}},
                                   0, false, UnigramRules::sentencepiece);
    expect(low, "xa", "0:0-1 2:1-2", "sentencepiece: lowest score over normal pieces");
    const UnigramModel low_hf = model({{"<unk>", 0.0}, {"<s>", -50.0}, {"a", 20.0}, {"xa", 5.0}}, 0);
    expect(low_hf, "xa", "3:0-2", "huggingface: lowest score over all pieces");
}

void test_trie_against_scan() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(0, 6);
    std::uniform_int_distribution<int> letter(0, 3);
    const std::string alphabet("ab\xe2\x00", 4);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> keys(1 + rng() % 60);
        for (auto& k : keys) {
            k.clear();
            for (int i = length(rng); i > 0; --i) k += alphabet[letter(rng)];
        }
        std::vector<std::pair<std::string_view, int32_t>> pairs;
        std::map<std::string, int32_t> want;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            pairs.emplace_back(keys[i], static_cast<int32_t>(i));
            if (!keys[i].empty()) want[keys[i]] = static_cast<int32_t>(i);
        }
        const vellum::PieceTrie trie(pairs);
        for (int probe = 0; probe < 30; ++probe) {
            std::string text;
            for (int i = length(rng) + 2; i > 0; --i) text += alphabet[letter(rng)];
            std::vector<std::pair<std::size_t, int32_t>> got, expected;
            trie.for_each_prefix(text.data(), text.size(), [&](std::size_t n, int32_t v) { got.emplace_back(n, v); });
            for (std::size_t n = 1; n <= text.size(); ++n) {
                const auto it = want.find(text.substr(0, n));
                if (it != want.end()) expected.emplace_back(n, it->second);
            }
            check(got == expected, "trie prefixes differ from a plain scan");
            check(trie.find(text) == (want.count(text) ? want[text] : -1), "trie find differs");
        }
    }
}

// A darts-clone blob with the one rule "a" -> `replacement`: the root's children sit at
// 1 ^ label, the "a" unit has a leaf at its own index ^ 1, the leaf holds `value`.
std::string one_rule_blob(uint32_t value, const std::string& strings, uint32_t trie_size_delta = 0) {
    std::vector<uint32_t> units(98, 0);
    units[0] = 1U << 10;                      // root, offset 1
    units[0x60] = 0x61U | 1U << 8 | 1U << 10;  // label 'a', has a leaf, offset 1
    units[0x61] = 1U << 31 | value;           // the leaf
    std::string blob;
    const uint32_t trie_size = static_cast<uint32_t>(units.size() * 4) + trie_size_delta;
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>(trie_size >> (8 * i)));
    for (const uint32_t unit : units) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>(unit >> (8 * i)));
    }
    return blob + strings;
}

std::string steps(const vellum::PrecompiledCharsmap& map, std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = map.sentencepiece_step(text.substr(pos));
        out += "[" + std::to_string(step.consumed) + ":" + std::string(step.replacement) + "]";
        pos += step.consumed;
    }
    return out;
}

void test_charsmap() {
    const vellum::PrecompiledCharsmap map(one_rule_blob(3, std::string("xx\0bb\0", 6)));
    check(steps(map, "xay") == "[1:x][1:bb][1:y]", "a rule replaces, other bytes stay: " + steps(map, "xay"));
    check(steps(map, "\xff\xc3\xa9") == "[1:\xEF\xBF\xBD][2:\xc3\xa9]", "an invalid byte becomes U+FFFD");
    check(map.shortest_rule("ab").length == 1 && map.longest_rule("ab").replacement == "bb", "both lookups find the rule");
    check(map.shortest_rule(std::string_view("\0a", 2)).length == 0, "the shortest lookup stops at NUL");
    check(!map.ascii_alone_stays('a') && map.ascii_alone_stays('b') && map.ascii_stays('x', 'a'), "ASCII tables");
    // A value past the strings is no rule; a string without its NUL runs to the end.
    const vellum::PrecompiledCharsmap past(one_rule_blob(50, "abc"));
    check(steps(past, "a") == "[1:a]", "a value past the strings is no rule");
    const vellum::PrecompiledCharsmap open(one_rule_blob(1, "xyz"));
    check(steps(open, "a") == "[1:yz]", "a string without NUL ends with the blob");
    // A corrupt unit array never reads outside: every unit set to the same garbage.
    std::string garbage = one_rule_blob(0, std::string("q\0", 2));
    for (std::size_t i = 4; i + 4 <= 4 + 98 * 4; i += 4) garbage[i + 1] = static_cast<char>(0xFF);
    const vellum::PrecompiledCharsmap corrupt(garbage);
    check(steps(corrupt, "abc\xe2\x98\x83").size() > 0, "a corrupt trie still steps through the text");
    for (const uint32_t delta : {1U, 4U, 100U}) {
        bool threw = false;
        try {
            vellum::PrecompiledCharsmap broken(one_rule_blob(0, "", delta));
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        check(threw, "a trie larger than the blob is refused");
    }
}

}  // namespace

int main() {
    test_charsmap();
    test_viterbi();
    test_unknowns();
    test_byte_fallback();
    test_sentencepiece_kinds();
    test_trie_against_scan();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
