#pragma once
// Character-by-character rewriting of a NormalizedString: map(code point, out) appends
// what the character becomes to `out` and returns false when it stays as it is. Invalid
// UTF-8 bytes stay as they are. Every character written takes the range of the
// character it came from. Nothing is rebuilt while no character changes, so a text the
// step leaves alone keeps its alignment (and its identity fast path).

#include <optional>
#include <string>

#include "tokenizer/pipeline/normalized_string.h"
#include "tokenizer/utf8.h"

namespace vellum {

//
// `ascii_kept(byte)` says, for an ASCII byte, that map leaves it as it is: such bytes are
// passed over without decoding or calling map.
template <class Map, class AsciiKept>
void map_chars(NormalizedString& text, Map&& map, AsciiKept&& ascii_kept) {
    const std::string& s = text.text();
    std::optional<NormalizedString::Rewrite> rewrite;
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto byte = static_cast<unsigned char>(s[pos]);
        if (byte < 0x80 && ascii_kept(byte)) {
            ++pos;
            continue;
        }
        const Utf8Char c = decode_utf8(s, pos);
        if (c.code_point != kInvalidUtf8) {
            out.clear();
            if (map(c.code_point, out)) {
                if (!rewrite) rewrite.emplace(text);
                rewrite->keep(kept, pos);
                rewrite->replace(pos, pos + c.length, out);
                kept = pos + c.length;
            }
        }
        pos += c.length;
    }
    if (!rewrite) return;
    rewrite->keep(kept, s.size());
    rewrite->commit();
}

}  // namespace vellum
