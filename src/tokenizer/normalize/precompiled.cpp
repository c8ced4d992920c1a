/*
 * Loads a charsmap blob into an array of trie units plus a view of its replacement strings, and
 * answers which rule applies at the start of a text. The walks start at unit 0 and go from node to
 * node by XOR: the byte selects a child, and the child's offset gives the base of its own
 * children. The constructor fills the ASCII tables by running these walks, so units and strings
 * have to be in place first. Facts about other characters are worked out on demand and cached per
 * code point.
 */
#include "tokenizer/normalize/precompiled.h"

#include <cstring>
#include <stdexcept>
#include <utf8proc.h>

#include "tokenizer/utf8.h"

namespace vellum {

namespace {

constexpr std::size_t kMaxRulesPerWalk = 32;

constexpr bool has_leaf(uint32_t unit) noexcept { return ((unit >> 8) & 1) == 1; }
constexpr uint32_t value_of(uint32_t unit) noexcept { return unit & ((1U << 31) - 1); }
// Bit 31 stays in the result, so a leaf unit never equals a text byte. A NUL in the text therefore
// cannot step onto a leaf as if it were a child labelled 0.
constexpr uint32_t label_of(uint32_t unit) noexcept { return unit & ((1U << 31) | 0xFF); }
// Bit 9 shifted down by 6 is 8, so a set scale bit moves the offset up by 8 more bits. For the
// unit 0xE00, bits 10 and up give 3 and bit 9 is set: 3 << 8 = 768.
constexpr uint32_t offset_of(uint32_t unit) noexcept { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters.
uint32_t read_le32(const char* p) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

// make_unique value-initialises the array, so every entry starts at 0, the mark for "not yet
// known".
PrecompiledCharsmap::PrecompiledCharsmap(std::string_view blob)
    : blob_(blob), facts_(std::make_unique<std::atomic<uint8_t>[]>(0x10000)) {
    if (blob_.empty()) return;
    if (blob_.size() <= 4) throw std::invalid_argument("precompiled charsmap is broken: shorter than its header");
    const uint32_t trie_size = read_le32(blob_.data());
    // SentencePiece checks only trie_size < size and then reads past the end when the
    // header leaves less than trie_size bytes; here the trie must fit after the header.
    if (trie_size > blob_.size() - 4) {
        throw std::invalid_argument("precompiled charsmap is broken: its trie size " + std::to_string(trie_size) +
                                    " exceeds the blob of " + std::to_string(blob_.size()) + " bytes");
    }
    // Up to three bytes left over by the division belong to no unit. The strings still start at 4
    // + trie_size: a trie size of 10 gives 2 units, and the strings begin at byte 14.
    const std::size_t unit_count = trie_size / 4;
    // 4 + trie_size <= size, so the header and every unit lie inside the blob.
    units_.resize(unit_count);
    for (std::size_t i = 0; i < unit_count; ++i) units_[i] = read_le32(blob_.data() + 4 + 4 * i);
    strings_ = std::string_view(blob_).substr(4 + trie_size);
    for (int byte = 0; byte < 128; ++byte) {
        const char one[1] = {static_cast<char>(byte)};
        // Has to be set before the inner loop, which reads it for each pair. The pair index is
        // byte * 128 + next, so 'a' (97) before 'b' (98) is entry 12514.
        ascii_rule_[byte] = longest_rule(std::string_view(one, 1)).length > 0;
        for (int next = 0; next < 128; ++next) {
            const char two[2] = {static_cast<char>(byte), static_cast<char>(next)};
            ascii_pairs_[byte << 7 | next] = !ascii_rule_[byte] && !reaches(std::string_view(two, 2));
        }
    }
}

bool PrecompiledCharsmap::reaches(std::string_view path) const noexcept {
    const std::size_t count = units_.size();
    if (count == 0) return false;
    std::size_t node = offset_of(units_[0]);
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        node ^= byte;
        // The bounds test comes before the unit is read, because a node computed from a corrupt
        // offset can lie anywhere.
        if (node >= count || label_of(units_[node]) != byte) return false;
        node ^= offset_of(units_[node]);
    }
    return true;
}

std::string_view PrecompiledCharsmap::replacement_at(uint32_t value, bool& ok) const noexcept {
    // ok separates "no rule" from a rule with an empty replacement, which look the same in the
    // returned view.
    ok = value < strings_.size();
    if (!ok) return {};
    const std::string_view rest = strings_.substr(value);
    const void* nul = std::memchr(rest.data(), '\0', rest.size());
    return nul == nullptr ? rest : rest.substr(0, static_cast<const char*>(nul) - rest.data());
}

// One walk serves both choices. With rules for "a" and "abc" and the text "abcd", Longest notes
// length 1, then length 3, and stops at 'd'; the other form returns at length 1.
template <bool Longest>
PrecompiledCharsmap::Rule PrecompiledCharsmap::find(std::string_view text) const noexcept {
    Rule best;
    const std::size_t count = units_.size();
    if (count == 0) return best;
    const uint32_t* units = units_.data();
    std::size_t node = offset_of(units[0]);
    std::size_t found = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if constexpr (!Longest) {
            if (byte == 0) break;
        }
        node ^= byte;
        if (node >= count) break;
        const uint32_t unit = units[node];
        if (label_of(unit) != byte) break;
        // node is now the base of the children, and when the unit has a leaf, the leaf sits at
        // this very index (label 0).
        node ^= offset_of(unit);
        if (!has_leaf(unit)) continue;
        if (node >= count) break;
        if constexpr (Longest) {
            // Counts every leaf met, also one whose value turns out to be no rule. Past the limit
            // the walk goes on, but best no longer changes.
            if (found++ >= kMaxRulesPerWalk) continue;
        }
        bool ok = false;
        const std::string_view replacement = replacement_at(value_of(units[node]), ok);
        if (!ok) continue;
        best = Rule{i + 1, replacement};
        if constexpr (!Longest) return best;
    }
    return best;
}

PrecompiledCharsmap::Rule PrecompiledCharsmap::longest_rule(std::string_view text) const noexcept {
    return find<true>(text);
}

PrecompiledCharsmap::Rule PrecompiledCharsmap::shortest_rule(std::string_view text) const noexcept {
    return find<false>(text);
}

PrecompiledCharsmap::Step PrecompiledCharsmap::sentencepiece_step(std::string_view text) const noexcept {
    const Rule rule = longest_rule(text);
    // Tests the length and not the replacement, since a deleting rule has an empty one. Some bytes
    // are consumed on each path, which lets callers loop until the text ends.
    if (rule.length > 0) return {rule.length, rule.replacement};
    const Utf8Char c = decode_utf8(text, 0);
    if (c.code_point == kInvalidUtf8) return {1, kReplacementCharacter};
    return {c.length, text.substr(0, c.length)};
}

PrecompiledCharsmap::CharFacts PrecompiledCharsmap::find_facts(uint32_t code_point, std::string_view bytes) const noexcept {
    const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(code_point));
    // Between two of Other, LV and LVT no rule joins a cluster (a Hangul syllable joins
    // only jamo after it).
    const int boundclass = property->boundclass;
    // Both tests are needed: the first finds rules that end within the character's bytes, the
    // second those that end with its last byte or continue beyond it.
    return {longest_rule(bytes).length == 0 && !reaches(bytes),
            boundclass == UTF8PROC_BOUNDCLASS_OTHER || boundclass == UTF8PROC_BOUNDCLASS_LV ||
                boundclass == UTF8PROC_BOUNDCLASS_LVT};
}

PrecompiledCharsmap::CharFacts PrecompiledCharsmap::facts(uint32_t code_point, std::string_view bytes) const noexcept {
    if (code_point >= 0x10000) return find_facts(code_point, bytes);
    std::atomic<uint8_t>& entry = facts_[code_point];
    uint8_t known = entry.load(std::memory_order_relaxed);
    if (known == 0) {
        const CharFacts found = find_facts(code_point, bytes);
        // Bit 0 makes a known entry non-zero even when both facts are false. A character without
        // rules that may join a cluster is stored as 1 | 2 = 3.
        known = static_cast<uint8_t>(1 | (found.no_rule ? 2 : 0) | (found.plain_break ? 4 : 0));
        // Relaxed order is enough: the one byte carries the whole answer and no other memory is
        // published through it.
        entry.store(known, std::memory_order_relaxed);
    }
    return {(known & 2) != 0, (known & 4) != 0};
}

bool PrecompiledCharsmap::replacements_are_utf8() const noexcept {
    // The strings are checked in one pass with their NULs, which are valid ASCII. A character cut
    // off at the end of a string meets the NUL and is found invalid.
    for (std::size_t i = 0; i < strings_.size();) {
        const Utf8Char c = decode_utf8(strings_, i);
        if (c.code_point == kInvalidUtf8) return false;
        i += c.length;
    }
    return true;
}

}  // namespace vellum
