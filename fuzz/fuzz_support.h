#pragma once
// Shared by the libFuzzer targets of this directory.
//
//  - MemFile: a file that lives in memory (memfd) but has a path, so the loaders read
//    fuzzed bytes through their ordinary open-and-read path without touching the disk.
//  - check(): a failed property prints what differed and aborts; libFuzzer records the
//    input as a crash.
//  - Reference implementations, written straight from the documented algorithms with no
//    tuning: the tiktoken rank-file parser, both BPE merge rules, WordPiece cutting and
//    decoding, and the compressor. The engine's results must equal theirs.
//
// Nothing here is fast; the targets keep their inputs small.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tokenizer/split/ascii_rules.h"

namespace vellum::fuzz {

inline void print_bytes(const char* label, std::string_view bytes) {
    std::fprintf(stderr, "  %s (%zu bytes):", label, bytes.size());
    const std::size_t shown = bytes.size() < 512 ? bytes.size() : 512;
    for (std::size_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(bytes[i]));
    }
    std::fprintf(stderr, "%s\n", shown < bytes.size() ? " ..." : "");
}

inline std::string ids_text(const std::vector<int32_t>& ids) {
    std::string out;
    for (const int32_t id : ids) out += std::to_string(id) + " ";
    return out;
}

// Aborts with `what` and the input that broke it.
inline void check(bool ok, const char* what, std::string_view input,
                  std::string_view got = {}, std::string_view expected = {}) {
    if (ok) return;
    std::fprintf(stderr, "\nPROPERTY FAILED: %s\n", what);
    print_bytes("input", input);
    if (!got.empty() || !expected.empty()) {
        print_bytes("got", got);
        print_bytes("expected", expected);
    }
    std::abort();
}

class MemFile {
public:
    explicit MemFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    ~MemFile() { ::close(fd_); }

    void write(std::string_view contents) {
        if (::ftruncate(fd_, 0) != 0) std::abort();
        for (std::size_t done = 0; done < contents.size();) {
            const ssize_t n = ::pwrite(fd_, contents.data() + done, contents.size() - done,
                                       static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Little-endian 32-bit ids from raw bytes; a short tail is dropped.
inline std::vector<int32_t> as_ids(std::string_view bytes) {
    std::vector<int32_t> ids;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[i + k]);
        ids.push_back(static_cast<int32_t>(v));
    }
    return ids;
}

inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates, nothing past U+10FFFF.
inline bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2, cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3, cp = b & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Pre-tokens and byte-level spelling

// The pre-tokens std::regex finds with the engine's pattern; only for short texts, since
// std::regex recurses once per matched byte.
inline std::vector<std::string> regex_pre_tokens(const std::string& text) {
    static const std::regex pattern(std::string(kPreTokenPattern), std::regex::ECMAScript);
    std::vector<std::string> tokens;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        tokens.push_back(it->str());
    }
    return tokens;
}

inline std::vector<std::string> engine_pre_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    for_each_pre_token(text, [&](std::string_view token) { tokens.emplace_back(token); });
    return tokens;
}

// The character that byte-level tokenizer.json files write for `byte`, as UTF-8.
inline std::string byte_level_char(unsigned char byte) {
    const auto itself = [](int b) {
        return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    };
    int code_point = byte;
    if (!itself(byte)) {
        int shifted = 0;
        for (int b = 0; b < byte; ++b) shifted += itself(b) ? 0 : 1;
        code_point = 0x100 + shifted;
    }
    std::string out;
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    return out;
}

inline std::string byte_level_spelling(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) out += byte_level_char(static_cast<unsigned char>(c));
    return out;
}

// The raw bytes that byte-level text stands for; text holding any other character is
// returned as it is.
inline std::string reference_byte_level_decode(std::string_view spelled) {
    static const std::map<std::string, char> bytes_of = [] {
        std::map<std::string, char> table;
        for (int b = 0; b < 256; ++b) table[byte_level_char(static_cast<unsigned char>(b))] = static_cast<char>(b);
        return table;
    }();
    std::string out;
    for (std::size_t i = 0; i < spelled.size();) {
        const std::size_t length = (static_cast<unsigned char>(spelled[i]) & 0xE0) == 0xC0 ? 2 : 1;
        const auto found = bytes_of.find(std::string(spelled.substr(i, length)));
        if (found == bytes_of.end()) return std::string(spelled);
        out.push_back(found->second);
        i += length;
    }
    return out;
}

// A JSON string literal for UTF-8 text.
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", b);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------------------
// tiktoken rank files

inline std::string reference_base64_decode(std::string_view in) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t val = 0;
    int valb = -8;
    for (const char c : in) {
        const std::size_t digit = chars.find(c);
        if (digit == std::string::npos) break;
        val = ((val << 6) + static_cast<uint32_t>(digit)) & 0xFFF;
        valb += 6;
        if (valb >= 0) {
            out.push_back(static_cast<char>((val >> valb) & 0xFF));
            valb -= 8;
        }
    }
    return out;
}

struct ReferenceVocabulary {
    std::map<std::string, int32_t> vocab;
    std::map<int32_t, std::string> id_to_token;
};

// The tables a rank file gives, or the exception that loading it throws.
struct TiktokenParse {
    ReferenceVocabulary tables;
    std::optional<std::string> error;  // "invalid_argument stoi", "out_of_range stoi", "empty"
};

inline TiktokenParse reference_parse_tiktoken(std::string_view contents) {
    TiktokenParse parse;
    for (std::size_t begin = 0; begin < contents.size();) {
        std::size_t end = contents.find('\n', begin);
        if (end == std::string_view::npos) end = contents.size();
        const std::string line(contents.substr(begin, end - begin));
        begin = end + 1;
        const std::size_t space = line.rfind(' ');
        if (line.empty() || space == std::string::npos) continue;
        int32_t rank = 0;
        try {
            rank = std::stoi(line.substr(space + 1));
        } catch (const std::invalid_argument&) {
            parse.error = "invalid_argument stoi";
            return parse;
        } catch (const std::out_of_range&) {
            parse.error = "out_of_range stoi";
            return parse;
        }
        const std::string token = reference_base64_decode(std::string_view(line).substr(0, space));
        parse.tables.vocab[token] = rank;
        parse.tables.id_to_token[rank] = token;
    }
    if (parse.tables.vocab.empty()) parse.error = "empty";
    return parse;
}

// The plain merge loop: from single bytes, each pass merges the adjacent pair of lowest
// rank (strictly lower wins, so the leftmost among equals; every 32-bit rank merges)
// until no pair has one; then one id per piece, 0 for a piece without one.
// rank_of(left, right) gives a pair's rank, or kNoReferenceRank.
inline constexpr int64_t kNoReferenceRank = INT64_MAX;

template <class RankOf>
std::vector<int32_t> reference_merge(const std::map<std::string, int32_t>& vocab, const std::string& word,
                                     RankOf&& rank_of) {
    std::vector<std::string> pieces;
    for (const char c : word) pieces.emplace_back(1, c);
    for (;;) {
        int64_t best_rank = kNoReferenceRank;
        std::size_t best = pieces.size();
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const int64_t rank = rank_of(pieces[i], pieces[i + 1]);
            if (rank < best_rank) {
                best_rank = rank;
                best = i;
            }
        }
        if (best == pieces.size()) break;
        pieces[best] += pieces[best + 1];
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    std::vector<int32_t> ids;
    for (const std::string& piece : pieces) {
        const auto found = vocab.find(piece);
        ids.push_back(found == vocab.end() ? 0 : found->second);
    }
    return ids;
}

// Rank-file merging as tiktoken does it: a pre-token that is itself a token is that
// token; otherwise the pair whose joined bytes form the token of lowest rank merges.
inline std::vector<int32_t> reference_rank_file_word(const ReferenceVocabulary& v,
                                                     const std::string& word) {
    if (const auto whole = v.vocab.find(word); whole != v.vocab.end()) return {whole->second};
    return reference_merge(v.vocab, word, [&](const std::string& left, const std::string& right) {
        const auto found = v.vocab.find(left + right);
        return found == v.vocab.end() ? kNoReferenceRank : int64_t{found->second};
    });
}

// The merge loop of a tokenizer.json vocabulary: a pair merges by its rank in the list.
using MergeTable = std::map<std::pair<std::string, std::string>, int32_t>;

inline std::vector<int32_t> reference_merge_list_word(
    const MergeTable& merges,
    const std::map<std::string, int32_t>& vocab, const std::string& word) {
    return reference_merge(vocab, word, [&](const std::string& left, const std::string& right) {
        const auto found = merges.find({left, right});
        return found == merges.end() ? kNoReferenceRank : int64_t{found->second};
    });
}

template <class Word>
std::vector<int32_t> reference_encode(std::string_view text, Word&& word_ids) {
    std::vector<int32_t> ids;
    for (const std::string& word : engine_pre_tokens(text)) {
        for (const int32_t id : word_ids(word)) ids.push_back(id);
    }
    return ids;
}

inline std::string reference_bpe_decode(const std::map<int32_t, std::string>& id_to_token,
                                        const std::vector<int32_t>& ids) {
    std::string out;
    for (const int32_t id : ids) {
        if (const auto found = id_to_token.find(id); found != id_to_token.end()) out += found->second;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// WordPiece

struct ReferenceWordPiece {
    std::unordered_map<std::string, int32_t> vocab;
    std::unordered_map<int32_t, std::string> id_to_token;
    std::size_t longest = 0;  // no candidate longer than this can match
};

// The tables of a vocab.txt; empty when it has no non-empty line.
inline ReferenceWordPiece reference_parse_vocab_txt(std::string_view contents) {
    ReferenceWordPiece v;
    int32_t id = 0;
    for (std::size_t begin = 0; begin < contents.size(); ++id) {
        std::size_t end = contents.find('\n', begin);
        if (end == std::string_view::npos) end = contents.size();
        const std::string line(contents.substr(begin, end - begin));
        begin = end + 1;
        if (line.empty()) continue;
        v.vocab[line] = id;
        v.id_to_token[id] = line;
        if (line.size() > v.longest) v.longest = line.size();
    }
    return v;
}

inline std::vector<int32_t> reference_wordpiece_word(const ReferenceWordPiece& v,
                                                     const std::string& word) {
    std::vector<int32_t> ids;
    for (std::size_t start = 0; start < word.size();) {
        const std::size_t prefix = start > 0 ? 2 : 0;
        std::size_t end = word.size();
        if (end - start + prefix > v.longest) end = start + (v.longest > prefix ? v.longest - prefix : 0);
        int32_t id = -1;
        for (; start < end; --end) {
            const std::string candidate = (start > 0 ? "##" : "") + word.substr(start, end - start);
            if (const auto found = v.vocab.find(candidate); found != v.vocab.end()) {
                id = found->second;
                break;
            }
        }
        if (id < 0) return {100};
        ids.push_back(id);
        start = end;
    }
    return ids;
}

inline std::vector<std::string> whitespace_words(std::string_view text) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < text.size();) {
        if (is_c_space(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !is_c_space(text[end])) ++end;
        words.emplace_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

inline std::vector<int32_t> reference_wordpiece_encode(const ReferenceWordPiece& v,
                                                       std::string_view text) {
    std::vector<int32_t> ids;
    for (const std::string& word : whitespace_words(text)) {
        for (const int32_t id : reference_wordpiece_word(v, word)) ids.push_back(id);
    }
    return ids;
}

inline std::string reference_wordpiece_decode(const ReferenceWordPiece& v,
                                              const std::vector<int32_t>& ids) {
    std::string out;
    for (const int32_t id : ids) {
        const auto found = v.id_to_token.find(id);
        if (found == v.id_to_token.end()) continue;
        const std::string& token = found->second;
        if (token.size() > 2 && token.compare(0, 2, "##") == 0) {
            out += token.substr(2);
        } else {
            out += ' ';
            out += token;
        }
    }
    if (!out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

// ---------------------------------------------------------------------------------------
// Compressor

inline const std::vector<std::pair<std::string, std::string>>& phrase_table() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {" for your information ", " FYI "},
        {" as soon as possible ", " ASAP "},
        {" by the way ", " BTW "},
        {" with respect to ", " about "},
        {" in addition to ", " plus "},
        {" in addition, ", " also, "},
        {" please note that ", " note: "},
        {" thank you for ", " thanks for "},
        {" application development ", " app dev "},
        {" the application ", " the app "},
        {" software development ", " software dev "},
        {" the requirements ", " the reqs "},
        {" the reference ", " the ref "},
        {" the information ", " the info "},
        {" the library ", " the lib "},
        {" the libraries ", " the libs "},
        {" as well as ", " and "},
        {" in order to ", " to "},
        {" make sure that ", " ensure "},
        {" in the event that ", " if "},
        {" at this point in time ", " now "},
        {" due to the fact that ", " because "},
        {" a large number of ", " many "},
    };
    return table;
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Each maximal run of bytes in `run` becomes `into`.
inline std::string fold_runs(const std::string& text, std::string_view run, char into) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (run.find(text[i]) == std::string_view::npos) {
            out.push_back(text[i++]);
            continue;
        }
        while (i < text.size() && run.find(text[i]) != std::string_view::npos) ++i;
        out.push_back(into);
    }
    return out;
}

inline std::string reference_compress(const std::string& input) {
    if (input.empty()) return {};
    std::string result = " " + input + " ";
    result = fold_runs(result, " \t", ' ');
    result = fold_runs(result, "\r\n", '\n');
    for (const auto& [phrase, abbreviation] : phrase_table()) replace_all(result, phrase, abbreviation);
    const std::size_t start = result.find_first_not_of(" \t\n\r");
    if (start == std::string::npos) return {};
    const std::size_t end = result.find_last_not_of(" \t\n\r");
    return result.substr(start, end - start + 1);
}

// Entry by entry; an entry passes over every occurrence that overlaps the inside of a
// phrase inserted by an earlier entry (its first and last space may still serve). Searching
// those phrases again would garble them: " about " would become " with respect in order
// to " instead of " with respect to ".
inline std::string reference_decompress(const std::string& input) {
    std::string result = input;
    std::vector<std::pair<std::size_t, std::size_t>> inserted;  // [begin, end) of each phrase
    for (const auto& [phrase, abbreviation] : phrase_table()) {
        for (std::size_t pos = result.find(abbreviation); pos != std::string::npos;
             pos = result.find(abbreviation, pos)) {
            const std::size_t end = pos + abbreviation.size();
            bool overlaps = false;
            for (const auto& [begin, stop] : inserted) overlaps = overlaps || (pos < stop - 1 && end > begin + 1);
            if (overlaps) {
                ++pos;
                continue;
            }
            result.replace(pos, abbreviation.size(), phrase);
            const std::size_t grown = phrase.size() - abbreviation.size();
            for (auto& [begin, stop] : inserted) {
                if (begin + 1 >= end) begin += grown, stop += grown;  // also a span that shares the last space
            }
            inserted.emplace_back(pos, pos + phrase.size());
            pos += phrase.size();
        }
    }
    return result;
}

}  // namespace vellum::fuzz
