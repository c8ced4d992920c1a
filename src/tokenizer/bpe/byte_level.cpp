#include "tokenizer/bpe/byte_level.h"

#include <array>
#include <cstdint>
#include <utility>

namespace vellum {

namespace {

bool stands_for_itself(int byte) {
    return (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) ||
           (byte >= 0xAE && byte <= 0xFF);
}

// Code point -> byte for the alphabet's 256 characters (U+0000 to U+0143), -1 elsewhere.
constexpr int kAlphabetSize = 0x144;

std::array<int16_t, kAlphabetSize> make_decoding_table() {
    std::array<int16_t, kAlphabetSize> table{};
    table.fill(-1);
    int shifted = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const int code_point = stands_for_itself(byte) ? byte : 0x100 + shifted++;
        table[code_point] = static_cast<int16_t>(byte);
    }
    return table;
}

const std::array<int16_t, kAlphabetSize> kDecodingTable = make_decoding_table();

// Byte -> its character as UTF-8, up to two bytes and a length.
struct Spelling {
    char bytes[2];
    uint8_t length;
};

std::array<Spelling, 256> make_encoding_table() {
    std::array<Spelling, 256> table{};
    int shifted = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const int code_point = stands_for_itself(byte) ? byte : 0x100 + shifted++;
        if (code_point < 0x80) {
            table[byte] = {{static_cast<char>(code_point), 0}, 1};
        } else {
            table[byte] = {{static_cast<char>(0xC0 | (code_point >> 6)), static_cast<char>(0x80 | (code_point & 0x3F))}, 2};
        }
    }
    return table;
}

const std::array<Spelling, 256> kEncodingTable = make_encoding_table();

}  // namespace

std::string_view byte_level_char(unsigned char byte) noexcept {
    const Spelling& spelling = kEncodingTable[byte];
    return std::string_view(spelling.bytes, spelling.length);
}

std::string byte_level_encode(std::string_view bytes) {
    std::string spelled;
    spelled.reserve(bytes.size() * 2);
    for (const char byte : bytes) spelled.append(byte_level_char(static_cast<unsigned char>(byte)));
    return spelled;
}

std::string byte_level_decode(std::string_view spelled) {
    std::optional<std::string> bytes = byte_level_bytes(spelled);
    return bytes ? std::move(*bytes) : std::string(spelled);
}

std::optional<std::string> byte_level_bytes(std::string_view spelled) {
    std::string bytes;
    bytes.reserve(spelled.size());
    for (std::size_t i = 0; i < spelled.size();) {
        const auto lead = static_cast<unsigned char>(spelled[i]);
        int code_point = -1;
        if (lead < 0x80) {
            code_point = lead;
            i += 1;
        } else if ((lead & 0xE0) == 0xC0 && i + 1 < spelled.size()) {
            code_point = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(spelled[i + 1]) & 0x3F);
            i += 2;
        }
        // Characters of three or more UTF-8 bytes lie above U+07FF, outside the alphabet.
        if (code_point < 0 || code_point >= kAlphabetSize || kDecodingTable[code_point] < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(kDecodingTable[code_point]));
    }
    return bytes;
}

}  // namespace vellum
