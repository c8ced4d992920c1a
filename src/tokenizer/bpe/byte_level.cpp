#include "tokenizer/bpe/byte_level.h"

#include <array>
#include <cstdint>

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

}  // namespace

std::string byte_level_decode(std::string_view spelled) {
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
            return std::string(spelled);
        }
        bytes.push_back(static_cast<char>(kDecodingTable[code_point]));
    }
    return bytes;
}

}  // namespace vellum
