// tiktoken rank files: one token per line, "<base64 bytes> <rank>", split at LF only.
// A used line is non-empty and holds a space; it splits at its last space. The rank
// becomes the token's id, and the last line wins in each table. The format defines its
// merges by its ranks, so the tokenizer merges the way the format's reference does.

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/loaders.h"
#include "tokenizer/words.h"

namespace vellum {

namespace {

// Decimal conversion with the semantics (and the errors) of std::stoi: leading white
// space, an optional sign, at least one digit; what follows the digits is ignored.
int32_t parse_rank(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && is_ascii_space(field[i])) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    const std::size_t digits_begin = i;
    int64_t magnitude = 0;
    bool too_large = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (field[i] - '0');
        if (magnitude > int64_t{1} << 32) {
            too_large = true;
            magnitude = int64_t{1} << 32;  // saturate; every further digit stays too large
        }
    }
    if (i == digits_begin) throw std::invalid_argument("stoi");
    const int64_t value = negative ? -magnitude : magnitude;
    if (too_large || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        throw std::out_of_range("stoi");
    }
    return static_cast<int32_t>(value);
}

constexpr std::string_view kBase64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_base64_table() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (std::size_t i = 0; i < kBase64Chars.size(); ++i) {
        table[static_cast<unsigned char>(kBase64Chars[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> kBase64Table = make_base64_table();

}  // namespace

void base64_decode(std::string_view in, std::string& out) {
    const auto digit_at = [&](std::size_t i) { return kBase64Table[static_cast<unsigned char>(in[i])]; };
    // Whole groups of four digits give three bytes each; the rest goes digit by digit.
    std::size_t i = 0;
    for (; i + 4 <= in.size(); i += 4) {
        const int8_t a = digit_at(i), b = digit_at(i + 1), c = digit_at(i + 2), d = digit_at(i + 3);
        if ((a | b | c | d) < 0) break;
        const uint32_t group = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                               static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
        out.append(bytes, 3);
    }
    uint32_t val = 0;
    int valb = -8;
    for (const char c : in.substr(i)) {
        const int8_t digit = kBase64Table[static_cast<unsigned char>(c)];
        if (digit < 0) break;
        val = ((val << 6) | static_cast<uint32_t>(digit)) & 0xFFFFFFu;
        valb += 6;
        if (valb >= 0) {
            out.push_back(static_cast<char>((val >> valb) & 0xFF));
            valb -= 8;
        }
    }
}

RankFileTokens read_tiktoken_file(const std::string& path) {
    std::string contents;
    if (!read_file(path, contents)) throw std::runtime_error("Cannot open tiktoken file: " + text_for_message(path));

    // Decode every line first, into one buffer, then point at it.
    struct Entry {
        std::size_t offset;
        std::size_t length;
        int32_t rank;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(std::count(contents.begin(), contents.end(), '\n')) + 1);
    RankFileTokens file{std::make_unique<std::string>(), {}};
    std::string& bytes = *file.bytes;
    bytes.reserve(contents.size() + RankFileTokens::kPadding);
    for_each_line(contents, [&](std::string_view line) {
        const std::size_t space = line.rfind(' ');
        if (line.empty() || space == std::string_view::npos) return;
        const int32_t rank = parse_rank(line.substr(space + 1));
        const std::size_t offset = bytes.size();
        base64_decode(line.substr(0, space), bytes);
        entries.push_back({offset, bytes.size() - offset, rank});
    });
    if (entries.empty()) throw std::runtime_error("tiktoken file loaded but vocab is empty.");
    bytes.append(RankFileTokens::kPadding, '\0');

    file.tokens.reserve(entries.size());
    for (const Entry& entry : entries) {
        file.tokens.push_back({std::string_view(bytes).substr(entry.offset, entry.length), entry.rank});
    }
    return file;
}

BpeVocabulary load_tiktoken_file(const std::string& path) { return rank_vocabulary(read_tiktoken_file(path).tokens); }

BpeVocabulary rank_vocabulary(const std::vector<RankedToken>& tokens) {
    // Inserting in order keeps the last entry's rank for a repeated token. Keys are
    // hashed a few entries ahead so that the slots' cache misses overlap.
    constexpr std::size_t kAhead = 16;
    BpeVocabulary vocabulary;
    vocabulary.rule = MergeRule::rank_file;
    ByteStringMap& vocab = vocabulary.vocab;
    IdToBytesMap& id_to_token = vocabulary.id_to_token;
    vocab.reserve(tokens.size());
    std::vector<KeyWords> words(kAhead);
    for (std::size_t i = 0; i < tokens.size() + kAhead; ++i) {
        KeyWords& slot = words[i % kAhead];
        if (i >= kAhead) {
            const RankedToken& token = tokens[i - kAhead];
            vocab.assign(token.bytes, slot, token.rank);
        }
        if (i < tokens.size()) {
            slot = key_words(tokens[i].bytes);
            vocab.prefetch(slot);
        }
    }
    for (const RankedToken& token : tokens) id_to_token.assign(token.rank, token.bytes);
    return vocabulary;
}

}  // namespace vellum
