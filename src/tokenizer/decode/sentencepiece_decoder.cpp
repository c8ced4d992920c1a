#include "tokenizer/decode/sentencepiece_decoder.h"

#include <string_view>

#include "tokenizer/utf8.h"

namespace vellum {

namespace {

constexpr std::string_view kSpaceSymbol = "\xE2\x96\x81";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_bytes(std::string& text, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, i);
        if (c.code_point == kInvalidUtf8) {
            text += kReplacement;
        } else {
            text.append(bytes, i, c.length);
        }
        i += c.length;
    }
}

}  // namespace

void SentencePieceDecoder::decode_chain(std::vector<std::string>& tokens) const {
    std::string text;
    std::string bytes;
    bool at_start = true;        // a leading "▁" may still be dropped
    bool leading_seen = false;   // the piece before dropped one
    for (const std::string& token : tokens) {
        Entry entry{Kind::unknown, 0};
        if (pieces) {
            const auto it = pieces->find(token);
            if (it != pieces->end()) entry = it->second;
        }
        if (entry.kind == Kind::byte) {
            bytes.push_back(static_cast<char>(entry.byte));
            continue;
        }
        append_bytes(text, bytes);
        bytes.clear();
        if (leading_seen || !text.empty()) at_start = false;
        leading_seen = false;
        switch (entry.kind) {
            case Kind::control: break;
            case Kind::unknown: text += token == unk_piece ? unk_surface : token; break;
            default: {
                std::string_view piece = token;
                if (at_start && (add_dummy_prefix || remove_extra_whitespaces) && piece.starts_with(kSpaceSymbol)) {
                    piece.remove_prefix(kSpaceSymbol.size());
                    leading_seen = !remove_extra_whitespaces;
                }
                for (std::size_t i = 0; i < piece.size();) {
                    if (piece.compare(i, kSpaceSymbol.size(), kSpaceSymbol) == 0) {
                        text += ' ';
                        i += kSpaceSymbol.size();
                    } else {
                        text += piece[i++];
                    }
                }
            }
        }
    }
    append_bytes(text, bytes);
    if (denormalizer) text = denormalizer->apply_to(text);
    tokens.assign(1, std::move(text));
}

}  // namespace vellum
