#pragma once
// The byte-level alphabet of HuggingFace tokenizer.json files, which spell every byte as
// a printable character: bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF as the character of
// the same code point, the other 68 bytes, in ascending order, as U+0100 to U+0143.

#include <optional>
#include <string>
#include <string_view>

namespace vellum {

// The raw bytes that the UTF-8 text `spelled` stands for. Text holding any character
// outside the alphabet (or bytes that are not UTF-8) is returned unchanged.
std::string byte_level_decode(std::string_view spelled);

// The raw bytes of `spelled` when every character of it is in the alphabet; nullopt
// otherwise (HuggingFace's byte-level models never reach such a token).
std::optional<std::string> byte_level_bytes(std::string_view spelled);

// The character that spells `byte`, as UTF-8 (one or two bytes).
std::string_view byte_level_char(unsigned char byte) noexcept;

// `bytes` spelled in the alphabet.
std::string byte_level_encode(std::string_view bytes);

}  // namespace vellum
