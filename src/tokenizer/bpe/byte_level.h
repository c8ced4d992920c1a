#pragma once
// The byte-level alphabet of HuggingFace tokenizer.json files, which spell every byte as
// a printable character: bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF as the character of
// the same code point, the other 68 bytes, in ascending order, as U+0100 to U+0143.

#include <string>
#include <string_view>

namespace vellum {

// The raw bytes that the UTF-8 text `spelled` stands for. Text holding any character
// outside the alphabet (or bytes that are not UTF-8) is returned unchanged.
std::string byte_level_decode(std::string_view spelled);

}  // namespace vellum
