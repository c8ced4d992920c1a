#include "tokenizer/decode/decoder.h"

#include <optional>

#include "tokenizer/bpe/byte_level.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Every occurrence of `from` in `text` replaced by `to`, left to right, as Rust's
// str::replace does; an empty `from` puts `to` at every character boundary, ends included.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    if (from.empty()) {
        out.append(to);
        for (std::size_t i = 0; i < text.size();) {
            const uint32_t length = decode_utf8(text, i).length;
            out.append(text.substr(i, length)).append(to);
            i += length;
        }
        return out;
    }
    std::size_t pos = 0;
    for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, pos)) {
        out.append(text.substr(pos, found - pos)).append(to);
        pos = found + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, i);
        if (c.code_point == kInvalidUtf8) return false;
        i += c.length;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of a "<0xNN>" token, read as the peer reads the two characters: hex digits,
// the first of which may be a plus sign.
std::optional<unsigned char> fallback_byte(std::string_view token) {
    if (token.size() != 6 || token.substr(0, 3) != "<0x" || token.back() != '>') return std::nullopt;
    const int high = hex_digit(token[3]);
    const int low = hex_digit(token[4]);
    if (low < 0) return std::nullopt;
    if (token[3] == '+') return static_cast<unsigned char>(low);
    if (high < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

// The characters of a token as byte ranges; a byte that starts no character is one.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < text.size();) {
        const uint32_t length = decode_utf8(text, i).length;
        chars.push_back(text.substr(i, length));
        i += length;
    }
    return chars;
}

}  // namespace

std::string wordpiece_cleanup(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
        {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},           {" ' ", "'"},  {" n't", "n't"},
        {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    std::string out(text);
    for (const auto& [from, to] : kRules) {
        if (out.find(from) != std::string::npos) out = replace_all(out, from, to);
    }
    return out;
}

void ByteLevelDecoder::decode_chain(std::vector<std::string>& tokens) const {
    std::string joined;
    for (const std::string& token : tokens) {
        if (std::optional<std::string> bytes = byte_level_bytes(token)) {
            joined.append(*bytes);
        } else {
            joined.append(token);
        }
    }
    tokens.assign(1, std::move(joined));
}

void MetaspaceDecoder::decode_chain(std::vector<std::string>& tokens) const {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].find(replacement) == std::string::npos) continue;
        tokens[i] = replace_all(tokens[i], replacement, i == 0 && prepend ? "" : " ");
    }
}

void ByteFallbackDecoder::decode_chain(std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    std::size_t pending = 0;  // byte tokens in `bytes`
    const auto flush = [&] {
        if (pending == 0) return;
        if (is_utf8(bytes)) {
            out.push_back(bytes);
        } else {
            for (std::size_t k = 0; k < pending; ++k) out.emplace_back(kReplacementChar);
        }
        bytes.clear();
        pending = 0;
    };
    for (std::string& token : tokens) {
        if (const std::optional<unsigned char> byte = fallback_byte(token)) {
            bytes.push_back(static_cast<char>(*byte));
            ++pending;
            continue;
        }
        flush();
        out.push_back(std::move(token));
    }
    flush();
    tokens = std::move(out);
}

void FuseDecoder::decode_chain(std::vector<std::string>& tokens) const {
    std::string joined;
    for (const std::string& token : tokens) joined.append(token);
    tokens.assign(1, std::move(joined));
}

void StripDecoder::decode_chain(std::vector<std::string>& tokens) const {
    for (std::string& token : tokens) {
        const std::vector<std::string_view> chars = characters(token);
        std::size_t start_cut = 0;
        for (std::size_t i = 0; i < chars.size() && i < start; ++i) {
            if (chars[i] != content) break;
            start_cut = i + 1;
        }
        std::size_t stop_cut = chars.size();
        for (std::size_t i = 0; i < stop && i < chars.size(); ++i) {
            const std::size_t index = chars.size() - i - 1;
            if (chars[index] != content) break;
            stop_cut = index;
        }
        std::string kept;
        for (std::size_t i = start_cut; i < stop_cut; ++i) kept.append(chars[i]);
        token = std::move(kept);
    }
}

void ReplaceDecoder::decode_chain(std::vector<std::string>& tokens) const {
    for (std::string& token : tokens) {
        if (!regex) {
            if (!literal.empty() && token.find(literal) != std::string::npos) token = replace_all(token, literal, content);
            continue;
        }
        std::string out;
        regex->for_each_span(token, [&](std::string_view span, bool is_match) { out.append(is_match ? std::string_view(content) : span); });
        token = std::move(out);
    }
}

void WordPieceDecoder::decode_chain(std::vector<std::string>& tokens) const {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string& token = tokens[i];
        if (i != 0) {
            if (token.compare(0, prefix.size(), prefix) == 0) {
                token.erase(0, prefix.size());
            } else {
                token.insert(0, 1, ' ');
            }
        }
        if (cleanup) token = wordpiece_cleanup(token);
    }
}

void BpeDecoder::decode_chain(std::vector<std::string>& tokens) const {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        tokens[i] = replace_all(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
    }
}

void CtcDecoder::decode_chain(std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0 && tokens[i] == tokens[i - 1]) continue;
        std::string replaced = replace_all(tokens[i], pad_token, "");
        if (cleanup) replaced = replace_all(wordpiece_cleanup(replaced), word_delimiter_token, " ");
        if (!replaced.empty()) out.push_back(std::move(replaced));
    }
    tokens = std::move(out);
}

void SequenceDecoder::decode_chain(std::vector<std::string>& tokens) const {
    for (const Decoder& decoder : decoders) vellum::decode_chain(decoder, tokens);
}

std::string decode_tokens(const Decoder& decoder, std::vector<std::string> tokens) {
    decode_chain(decoder, tokens);
    std::string joined;
    for (const std::string& token : tokens) joined.append(token);
    return joined;
}

}  // namespace vellum
