// Native checks of the pipeline's models, post-processors and decoders where Python
// cannot look:
//  - the BPE model's fast byte-level way (BPETokenizer's merge rules and word caches)
//    against its general character walk, on random words short and long, each merge
//    checked against a plain rescanning loop, ranges covering the piece in order;
//  - a word given twice (the second from the word cache) gives the same tokens and
//    ranges; invalid UTF-8 and single bytes of a character-level model;
//  - the options of the character walk (unknown, fused unknowns, byte fallback, prefix,
//    suffix) on a small vocabulary, with their ranges;
//  - joining encodings with windows, as the peer's merge_with combines them;
//  - decoders on bytes that are not UTF-8.
// Prints "N passed, M failed" and exits non-zero on any failure.

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check_harness.h"
#include "tokenizer/bpe/byte_level.h"
#include "tokenizer/decode/decoder.h"
#include "tokenizer/model/model.h"
#include "tokenizer/post_process/post_processor.h"

namespace {

using vellum::ModelToken;

using vellum::native_checks::check;

std::vector<ModelToken> run(const vellum::Model& model, const std::string& piece) {
    std::vector<ModelToken> out;
    vellum::tokenize(model, piece, out);
    return out;
}

bool same(const std::vector<ModelToken>& a, const std::vector<ModelToken>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].start != b[i].start || a[i].end != b[i].end) return false;
    }
    return true;
}

bool covers(const std::vector<ModelToken>& tokens, std::size_t size) {
    uint32_t position = 0;
    for (const ModelToken& token : tokens) {
        if (token.start != position || token.end <= token.start) return false;
        position = token.end;
    }
    return position == size;
}

// The merge rule as a plain rescan over token strings: lowest rank, leftmost on ties.
std::vector<std::string> reference_bpe(const std::string& word, const std::map<std::pair<std::string, std::string>, int>& ranks) {
    std::vector<std::string> parts;
    for (const char c : word) parts.emplace_back(1, c);
    for (;;) {
        int best_rank = -1;
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto found = ranks.find({parts[i], parts[i + 1]});
            if (found != ranks.end() && (best_rank < 0 || found->second < best_rank)) {
                best_rank = found->second;
                best = i;
            }
        }
        if (best_rank < 0) return parts;
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
}

void test_byte_level_ways_agree() {
    std::mt19937 rng(2024);
    const std::string alphabet = "abcd ";
    // Every byte a token, then random merges over the alphabet's letters.
    vellum::BpeModelConfig config;
    config.byte_level = true;
    std::map<std::string, int32_t> ids;
    for (int b = 0; b < 256; ++b) {
        const std::string spelled(vellum::byte_level_char(static_cast<unsigned char>(b)));
        ids[std::string(1, static_cast<char>(b))] = b;
        config.vocab.emplace_back(spelled, b);
    }
    std::map<std::pair<std::string, std::string>, int> ranks;
    std::vector<std::string> pieces = {"a", "b", "c", "d", " "};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    for (int rank = 0; rank < 60; ++rank) {
        const std::string left = pieces[pick(rng) % pieces.size()];
        const std::string right = pieces[pick(rng) % pieces.size()];
        if (left.size() + right.size() > 6 || ranks.count({left, right})) continue;
        const std::string joined = left + right;
        ranks[{left, right}] = static_cast<int>(config.merges.size());
        config.merges.emplace_back(vellum::byte_level_encode(left), vellum::byte_level_encode(right));
        if (!ids.count(joined)) {
            ids[joined] = static_cast<int32_t>(256 + ids.size());
            config.vocab.emplace_back(vellum::byte_level_encode(joined), ids[joined]);
            pieces.push_back(joined);
        }
    }
    // Re-rank as the model does: by position in the merge list.
    std::map<std::pair<std::string, std::string>, int> by_position;
    for (std::size_t i = 0; i < config.merges.size(); ++i) {
        by_position[{vellum::byte_level_decode(config.merges[i].first), vellum::byte_level_decode(config.merges[i].second)}] =
            static_cast<int>(i);
    }
    const vellum::Model fast = vellum::BpeModel(config);
    // Without the byte 0xFF, which no word here holds, the model takes its general way.
    vellum::BpeModelConfig without_ff = config;
    without_ff.vocab.erase(without_ff.vocab.begin() + 0xFF);
    const vellum::Model general = vellum::BpeModel(without_ff);
    std::uniform_int_distribution<std::size_t> length(1, 80);
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string word(length(rng), 'a');
        for (char& c : word) c = alphabet[letter(rng)];
        const std::vector<ModelToken> a = run(fast, word);
        const std::vector<ModelToken> b = run(general, word);
        check(same(a, b), "byte-level: fast and general ways agree", word);
        check(covers(a, word.size()), "byte-level: ranges cover the piece", word);
        std::vector<std::string> expected = reference_bpe(word, by_position);
        bool right = expected.size() == a.size();
        for (std::size_t i = 0; right && i < a.size(); ++i) right = ids[expected[i]] == a[i].id;
        check(right, "byte-level: merges as the plain rescan", word);
        check(same(run(fast, word), a), "byte-level: the cached word again", word);
    }
    // Any byte, valid UTF-8 or not, is a piece of its own at worst.
    const std::string bytes("\xff\x80\xc3(\x00z", 6);
    check(covers(run(fast, bytes), bytes.size()), "byte-level: raw bytes covered", bytes);
    std::vector<ModelToken> out;
    vellum::with_session(fast, 4, [&](auto& session) {
        session.tokenize("abc", out);
        session.tokenize("", out);
        session.tokenize("d", out);
    });
    check(out.size() >= 2 && out.back().start == 0 && out.back().end == 1, "byte-level: ranges are per piece", "abcd");
}

vellum::Model char_model(bool byte_fallback, bool unk, bool fuse, std::string prefix = "", std::string suffix = "") {
    vellum::BpeModelConfig config;
    const std::vector<std::string> tokens = {"<unk>", "a", "b", "ab", "<0xC3>", "<0xA9>", "##b", "a##b", "b</w>", "ab</w>"};
    for (std::size_t i = 0; i < tokens.size(); ++i) config.vocab.emplace_back(tokens[i], static_cast<int32_t>(i));
    if (prefix.empty() && suffix.empty()) config.merges = {{"a", "b"}};
    if (!prefix.empty()) config.merges = {{"a", "##b"}};
    if (!suffix.empty()) config.merges = {{"a", "b</w>"}};
    config.byte_fallback = byte_fallback;
    if (unk) config.unk_token = "<unk>";
    config.fuse_unk = fuse;
    config.continuing_subword_prefix = std::move(prefix);
    config.end_of_word_suffix = std::move(suffix);
    return vellum::BpeModel(config);
}

void test_character_walk_options() {
    struct Case {
        const char* what;
        vellum::Model model;
        std::string piece;
        std::vector<ModelToken> expected;
    };
    const Case cases[] = {
        {"merge", char_model(false, false, false), "ab", {{3, 0, 2}}},
        {"unknown dropped, later ranges move up", char_model(false, false, false), "?ab", {{3, 0, 2}}},
        {"unknown token per character", char_model(false, true, false), "??a", {{0, 0, 1}, {0, 1, 2}, {1, 2, 3}}},
        {"fused unknowns", char_model(false, true, true), "a\xc3\xa9?b", {{1, 0, 1}, {0, 1, 4}, {2, 4, 5}}},
        {"byte fallback", char_model(true, true, true), "\xc3\xa9" "a", {{4, 0, 1}, {5, 1, 2}, {1, 2, 3}}},
        {"byte fallback needs every byte", char_model(true, true, true), "\xe2\x82\xac", {{0, 0, 3}}},
        {"invalid UTF-8 is one character", char_model(false, true, false), "\xc3" "a", {{0, 0, 1}, {1, 1, 2}}},
        // The merge of "a" and "##b" is "a" joined with "b", the prefix's length cut off.
        {"continuing prefix", char_model(false, true, false, "##"), "ab", {{3, 0, 2}}},
        {"end of word suffix", char_model(false, true, false, "", "</w>"), "ab", {{9, 0, 2}}},
        {"suffix only on the last", char_model(false, true, false, "", "</w>"), "ba", {{2, 0, 1}, {0, 1, 2}}},
    };
    for (const Case& c : cases) check(same(run(c.model, c.piece), c.expected), c.what, c.piece);
    // A word past the short-word limit merges through the long path the same way.
    std::string longer;
    for (int i = 0; i < 40; ++i) longer += "ab";
    const std::vector<ModelToken> tokens = run(char_model(false, false, false), longer);
    check(tokens.size() == 40 && covers(tokens, longer.size()), "long word through the min-tree", longer.substr(0, 8));
}

vellum::Encoding sequence_of(std::vector<int32_t> ids, int32_t sequence) {
    vellum::Encoding encoding;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        encoding.ids.push_back(ids[i]);
        encoding.tokens.push_back("t" + std::to_string(ids[i]));
        encoding.offsets.push_back({i, i + 1});
        encoding.type_ids.push_back(0);
        encoding.special_tokens_mask.push_back(0);
        encoding.attention_mask.push_back(1);
        encoding.word_ids.push_back(static_cast<int32_t>(i));
        encoding.sequence_ids.push_back(sequence);
    }
    return encoding;
}

void test_windows_join_as_the_peer() {
    vellum::Encoding first = sequence_of({1, 2}, 0);
    first.overflowing = {sequence_of({3}, 0)};
    vellum::Encoding second = sequence_of({7}, 1);
    second.overflowing = {sequence_of({8}, 1), sequence_of({9}, 1)};
    const vellum::BertProcessing bert{{"[SEP]", 102}, {"[CLS]", 101}};
    const vellum::Encoding joined = bert.process(first, second, true);
    const std::vector<std::vector<int32_t>> windows = {
        {101, 3, 102, 7, 102}, {101, 3, 102, 8, 102}, {101, 3, 102, 9, 102}, {101, 1, 2, 102, 8, 102}, {101, 1, 2, 102, 9, 102}};
    bool right = joined.ids == std::vector<int32_t>{101, 1, 2, 102, 7, 102} && joined.overflowing.size() == windows.size();
    for (std::size_t i = 0; right && i < windows.size(); ++i) right = joined.overflowing[i].ids == windows[i];
    check(right, "bert: windows of a pair joined as the peer joins them", "");
    check(joined.type_ids == std::vector<uint32_t>{0, 0, 0, 0, 1, 1} &&
              joined.sequence_ids == std::vector<int32_t>{-1, 0, 0, -1, 1, -1} &&
              joined.special_tokens_mask == std::vector<uint8_t>{1, 0, 0, 1, 0, 1},
          "bert: type ids, sequences and special mask", "");
    // An encoding without token strings keeps its offsets and loses nothing else.
    vellum::Encoding bare = sequence_of({1, 2}, 0);
    bare.tokens.clear();
    const vellum::RobertaProcessing roberta;
    const vellum::Encoding wrapped = roberta.process(bare, std::nullopt, true);
    check(wrapped.ids == std::vector<int32_t>{0, 1, 2, 2} && wrapped.tokens.empty() && wrapped.offsets.size() == 4,
          "roberta: an encoding without token strings", "");
}

void test_decoders_on_bytes() {
    // A run of byte tokens that is not UTF-8 as a whole is one U+FFFD per token.
    std::vector<std::string> tokens = {"<0xC3>", "<0xA9>", "x", "<0xC3>", "<0xA9>", "<0xC3>", "y"};
    vellum::ByteFallbackDecoder{}.decode_chain(tokens);
    const std::string bad = "\xef\xbf\xbd";
    check(tokens == std::vector<std::string>{"\xc3\xa9", "x", bad, bad, bad, "y"}, "byte fallback: runs of bytes", "");
    const vellum::Decoder byte_level = vellum::ByteLevelDecoder{};
    // A token outside the alphabet is its own bytes; the alphabet's are raw bytes.
    check(vellum::decode_tokens(byte_level, {"\xc4\xa0" "a", "\xc3\x83", "\xe4\xb8\xad"}) == " a\xc3\xe4\xb8\xad",
          "byte level: spelled and raw tokens", "");
    check(vellum::decode_tokens(vellum::BpeDecoder{}, {}).empty(), "bpe decoder: no tokens", "");
    check(vellum::decode_tokens(vellum::StripDecoder{" ", 3, 3}, {"  "}).empty(), "strip: cuts that cross", "");
}

}  // namespace

int main() {
    test_byte_level_ways_agree();
    test_character_walk_options();
    test_windows_join_as_the_peer();
    test_decoders_on_bytes();
    return vellum::native_checks::report("pipeline stages");
}
