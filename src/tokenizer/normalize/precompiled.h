#pragma once
// PrecompiledCharsmap: the normalisation rules that a SentencePiece model carries as its
// `precompiled_charsmap` (and a tokenizer.json as the base64 of the same bytes): a
// darts-clone double-array trie from UTF-8 sequences to offsets of NUL-terminated
// replacement strings.
//
// Blob layout (little-endian): a 32-bit trie size in bytes, the trie's 32-bit units,
// then the replacement strings. A unit holds: bits 0-7 the label, bit 8 "a leaf hangs
// below", bit 9 the offset's scale, bits 10-31 the offset; a leaf unit has bit 31 set
// and its value in bits 0-30.
//
// Invariants: the blob is copied and never changes; every walk is bounds-checked, so a
// corrupt trie gives fewer or other rules but never reads outside the blob; a value
// that points past the strings is no rule; a string runs to its NUL or the blob's end.
// Lookups are const and allocate nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellum {

class PrecompiledCharsmap {
public:
    // An empty blob is a map without rules. Throws std::invalid_argument for a blob of
    // 1 to 4 bytes, as SentencePiece refuses it, and for one whose trie does not fit
    // after the header.
    explicit PrecompiledCharsmap(std::string_view blob);

    struct Rule {
        std::size_t length = 0;        // bytes of the text the rule covers; 0: no rule
        std::string_view replacement;  // may be empty: the rule deletes
    };

    // SentencePiece's choice: the longest rule among the first 32 found along the walk
    // (the builder never stores more at one place).
    Rule longest_rule(std::string_view text) const noexcept;
    // HuggingFace's choice: the shortest rule; the walk stops at a NUL byte.
    Rule shortest_rule(std::string_view text) const noexcept;

    // One step of SentencePiece's normalisation at the start of `text` (non-empty): the
    // longest rule, else one valid UTF-8 character as it is, else one byte that becomes
    // U+FFFD.
    struct Step {
        std::size_t consumed;
        std::string_view replacement;
    };
    Step sentencepiece_step(std::string_view text) const noexcept;

    bool empty() const noexcept { return units_.empty(); }
    // Whether the ASCII byte `byte` stays as it is when `next` follows it (next < 0x80):
    // no rule covers the byte alone and none starts with the two bytes.
    bool ascii_stays(unsigned char byte, unsigned char next) const noexcept {
        return ascii_pairs_[(byte & 0x7F) << 7 | (next & 0x7F)];
    }
    // Whether the ASCII byte has no rule of its own.
    bool ascii_alone_stays(unsigned char byte) const noexcept { return !ascii_rule_[byte & 0x7F]; }
    // What the normalisers ask of one valid non-ASCII character (`bytes`, its code point
    // `code_point`), found once per character of the Basic Multilingual Plane and kept:
    // whether no rule starts with it (none covers a prefix of its bytes nor goes on past
    // them), and whether its grapheme-break class is Other, LV or LVT, so that a cluster
    // ends between it and another such character.
    struct CharFacts {
        bool no_rule;
        bool plain_break;
    };
    CharFacts facts(uint32_t code_point, std::string_view bytes) const noexcept;
    // Whether every replacement string is valid UTF-8 (HuggingFace requires it).
    bool replacements_are_utf8() const noexcept;
    const std::string& blob() const noexcept { return blob_; }

private:
    template <bool Longest>
    Rule find(std::string_view text) const noexcept;
    std::string_view replacement_at(uint32_t value, bool& ok) const noexcept;
    // Whether the walk along `path` stays in the trie (a rule may start so).
    bool reaches(std::string_view path) const noexcept;

    std::string blob_;
    std::vector<uint32_t> units_;
    std::string_view strings_;  // into blob_
    CharFacts find_facts(uint32_t code_point, std::string_view bytes) const noexcept;
    // Per BMP code point: 0 not yet known, else 1 | no_rule << 1 | plain_break << 2.
    // Concurrent callers may both fill an entry; they write the same value.
    std::unique_ptr<std::atomic<uint8_t>[]> facts_;
    bool ascii_rule_[128] = {};
    bool ascii_pairs_[128 * 128] = {};
};

}  // namespace vellum
