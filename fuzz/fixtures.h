#pragma once
// The fixture vocabularies of the encode/decode targets, each written once per process
// to an in-memory file, loaded through the public factories, and kept together with the
// reference tables that describe it:
//
//   BPE   rank-small     a tiktoken file with gaps (missing bytes, a negative rank,
//                        INT32_MAX, a repeated token and a repeated rank)
//         rank-complete  a tiktoken file holding all 256 bytes plus longer tokens
//         json-small     a tokenizer.json with odd merges (no space, empty parts, a pair
//                        listed twice, a merge whose result has no id)
//         json-complete  a byte-level tokenizer.json holding all 256 byte characters,
//                        every merge result a token
//         not-loaded     a default-constructed tokenizer
//   WordPiece  small     the documented worked example plus "##", "###", CR, a repeated
//                        token, a token with a space and split UTF-8
//              complete  every byte but LF, alone and as a "##" piece
//
// On a complete vocabulary decode(encode(t)) gives t back.

#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

namespace vellum::fuzz {

using namespace std::string_literals;

inline std::string base64_encode(std::string_view bytes) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t val = 0;
    int bits = 0;
    for (const char c : bytes) {
        val = (val << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(chars[(val >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(chars[(val << (6 - bits)) & 0x3F]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

inline std::string rank_file(const std::vector<std::pair<std::string, int32_t>>& tokens) {
    std::string contents;
    for (const auto& [token, rank] : tokens) contents += base64_encode(token) + " " + std::to_string(rank) + "\n";
    return contents;
}

struct BpeFixture {
    enum class Kind { rank_file, merge_list, not_loaded };

    std::string name;
    Kind kind = Kind::not_loaded;
    bool complete = false;
    BPETokenizer engine;
    ReferenceVocabulary tables;
    MergeTable merges;

    std::vector<int32_t> reference_encode(std::string_view text) const {
        switch (kind) {
            case Kind::rank_file:
                return fuzz::reference_encode(text, [&](const std::string& w) {
                    return reference_rank_file_word(tables, w);
                });
            case Kind::merge_list:
                return fuzz::reference_encode(text, [&](const std::string& w) {
                    return reference_merge_list_word(merges, tables.vocab, w);
                });
            case Kind::not_loaded:
                break;
        }
        std::vector<int32_t> numbers(whitespace_words(text).size());
        std::iota(numbers.begin(), numbers.end(), 0);
        return numbers;
    }
    std::string reference_decode(const std::vector<int32_t>& ids) const {
        return reference_bpe_decode(tables.id_to_token, ids);
    }
};

inline BpeFixture load_rank_fixture(std::string name, bool complete,
                                    const std::vector<std::pair<std::string, int32_t>>& tokens) {
    BpeFixture fixture;
    fixture.name = std::move(name);
    fixture.kind = BpeFixture::Kind::rank_file;
    fixture.complete = complete;
    const std::string contents = rank_file(tokens);
    MemFile file("fixture.tiktoken");
    file.write(contents);
    fixture.engine = BPETokenizer::from_tiktoken_file(file.path());
    fixture.tables = reference_parse_tiktoken(contents).tables;
    return fixture;
}

// `vocab` holds raw bytes, spelled in the byte-level alphabet when `byte_level`;
// `merges` are the JSON strings as written, in rank order.
inline BpeFixture load_json_fixture(std::string name, bool byte_level,
                                    const std::vector<std::pair<std::string, int32_t>>& vocab,
                                    const std::vector<std::string>& merges) {
    BpeFixture fixture;
    fixture.name = std::move(name);
    fixture.kind = BpeFixture::Kind::merge_list;
    fixture.complete = byte_level;
    const auto stored = [&](std::string_view part) {
        return byte_level ? reference_byte_level_decode(part) : std::string(part);
    };
    std::string json = byte_level ? R"({"pre_tokenizer": {"type": "ByteLevel"}, "model": {"vocab": {)"
                                  : R"({"model": {"type": "BPE", "vocab": {)";
    for (std::size_t i = 0; i < vocab.size(); ++i) {
        const std::string spelled = byte_level ? byte_level_spelling(vocab[i].first) : vocab[i].first;
        json += (i ? ", " : "") + json_string(spelled) + ": " + std::to_string(vocab[i].second);
        fixture.tables.vocab[vocab[i].first] = vocab[i].second;
        fixture.tables.id_to_token[vocab[i].second] = vocab[i].first;
    }
    json += "}, \"merges\": [";
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const std::string& entry = merges[rank];
        if (const std::size_t space = entry.find(' '); space != std::string::npos) {
            fixture.merges[{stored(entry.substr(0, space)), stored(entry.substr(space + 1))}] =
                static_cast<int32_t>(rank);
        }
        json += (rank ? ", " : "") + json_string(entry);
    }
    json += "]}}";
    MemFile file("fixture.json");
    file.write(json);
    fixture.engine = BPETokenizer::from_hf_json(file.path());
    return fixture;
}

inline std::vector<BpeFixture> make_bpe_fixtures() {
    std::vector<BpeFixture> fixtures;

    fixtures.push_back(load_rank_fixture(
        "rank-small", false,
        {{"a", 1}, {"b", 2}, {"c", 3}, {" ", 4}, {"ab", 5}, {"bc", 6}, {"abc", 7}, {" a", 8},
         {"h", 22}, {"e", 23}, {"l", 10}, {"o", 24}, {"he", 9}, {"hel", 11}, {"hello", 12},
         {"lo", 25}, {"ll", 26}, {"!", 13}, {"\xc3\xa9", 14}, {"\xc3", 15}, {"'s", 16},
         {"  ", 17}, {"\n", 18}, {"x", -5}, {"xx", 2147483647}, {"xxx", 20}, {"_", 21},
         {"b", 30}, {"q", 9}, {std::string("\0", 1), 31}}));

    std::vector<std::pair<std::string, int32_t>> every_byte;
    for (int b = 0; b < 256; ++b) every_byte.emplace_back(std::string(1, static_cast<char>(b)), b);
    auto rank_complete = every_byte;
    const char* longer[] = {"he", "ll", "hello", " the", "th", " t", "in", "ing", "aa", "aaaa",
                            "  ", "\n\n", "\xc3\xa9", "er", " a", "hell"};
    int32_t next = 256;
    for (const char* token : longer) rank_complete.emplace_back(token, next++);
    fixtures.push_back(load_rank_fixture("rank-complete", true, rank_complete));

    fixtures.push_back(load_json_fixture(
        "json-small", false,
        {{"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"abc", 5}, {" ", 6}, {" a", 7}, {"bc", 8},
         {"x", 9}, {"xx", 10}, {"\xc3\xa9", 11}, {"h", 12}, {"e", 13}, {"he", 14}, {"_", 15}},
        {"a b", "ab c", "xyz", " a", "a ", "b c", "c c", "x x", "xx x", "h e", "a b", "b c d",
         "  a"}));

    auto json_complete = every_byte;
    const std::pair<const char*, const char*> merges[] = {
        {"h", "e"},   {" ", "t"},  {" t", "he"}, {"i", "n"},  {"in", "g"},     {"a", "a"},
        {"aa", "aa"}, {" ", " "},  {"\n", "\n"}, {"e", "r"},  {"l", "l"},      {"he", "ll"},
        {"hell", "o"}, {" ", "a"}, {"_", "_"},   {"\xc3", "\xa9"}};
    std::vector<std::string> merge_strings;
    next = 256;
    for (const auto& [left, right] : merges) {
        merge_strings.push_back(byte_level_spelling(left) + " " + byte_level_spelling(right));
        json_complete.emplace_back(std::string(left) + right, next++);
    }
    fixtures.push_back(load_json_fixture("json-complete", true, json_complete, merge_strings));

    BpeFixture not_loaded;
    not_loaded.name = "not-loaded";
    fixtures.push_back(std::move(not_loaded));
    return fixtures;
}

struct WordPieceFixture {
    std::string name;
    bool complete = false;
    WordPieceTokenizer engine;
    ReferenceWordPiece reference;
};

inline WordPieceFixture load_wordpiece_fixture(std::string name, bool complete, const std::string& contents) {
    MemFile file("fixture-vocab.txt");
    file.write(contents);
    return WordPieceFixture{std::move(name), complete, WordPieceTokenizer(file.path()),
                            reference_parse_vocab_txt(contents)};
}

inline std::vector<WordPieceFixture> make_wordpiece_fixtures() {
    std::vector<WordPieceFixture> fixtures;
    fixtures.push_back(load_wordpiece_fixture(
        "small", false,
        "the\nun\n##aff\n##able\n##a\nhello\n\n,\n##\n###\na b\nx\r\nun\n##b\n"
        "\xc3\xa9\n\xc3\n##\xa9\n##,\n#\n##\xc3\n\xa9\nhello,\n##\x00x\nend"s));
    std::string every_piece;
    for (int b = 0; b < 256; ++b) {
        if (b != '\n') every_piece += std::string(1, static_cast<char>(b)) + "\n";
    }
    for (int b = 0; b < 256; ++b) {
        if (b != '\n') every_piece += "##" + std::string(1, static_cast<char>(b)) + "\n";
    }
    fixtures.push_back(load_wordpiece_fixture("complete", true, every_piece));
    return fixtures;
}

}  // namespace vellum::fuzz
