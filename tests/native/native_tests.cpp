// Native checks of the cores that Python cannot reach directly:
//  - the pre-tokeniser against std::regex running the same pattern, on random texts;
//  - the merge loop (short and long words) against the plain rescanning loop, on random
//    words and random rank tables with ties and negative ranks;
//  - the two ways of reading a hash key, which must agree;
//  - the token filter passes every token, of every length, and turns most other byte
//    strings away;
//  - the batch runner: every text exactly once, results in order, a worker's exception
//    back in the caller;
//  - growing arrays onto huge pages keeps every item, below and above the size where
//    that starts;
//  - a word cache merged from two keeps every word once, with its own ids, and stops at
//    its limits; a call's new words reach later calls through the shared cache.
// Prints "N passed, M failed" and exits non-zero on any failure.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "check_harness.h"
#include "tokenizer/batch.h"
#include "tokenizer/flat_map.h"
#include "tokenizer/huge_pages.h"
#include "tokenizer/bpe/merge_loop.h"
#include "tokenizer/bpe/token_filter.h"
#include "tokenizer/bpe/word_cache.h"
#include "tokenizer/split/ascii_rules.h"

namespace {

using vellum::native_checks::check;

std::string random_text(std::mt19937& rng, const std::string& alphabet, std::size_t max_length) {
    std::uniform_int_distribution<std::size_t> length(0, max_length);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(length(rng), '\0');
    for (char& c : text) c = alphabet[pick(rng)];
    return text;
}

std::vector<std::string> regex_pre_tokens(const std::string& text) {
    static const std::regex pattern(std::string(vellum::kPreTokenPattern), std::regex::ECMAScript);
    std::vector<std::string> tokens;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        tokens.push_back(it->str());
    }
    return tokens;
}

std::vector<std::string> scanner_pre_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    vellum::for_each_pre_token(text, [&](std::string_view token) { tokens.emplace_back(token); });
    return tokens;
}

void test_pre_tokeniser_matches_regex() {
    std::mt19937 rng(12345);
    const std::string alphabet =
        std::string("aZq0 9 \t\n\r\x0b\x0c_'srtevlmdM.$-") + std::string("\0\xc3\xa9\x80\x7f\xff", 6);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = random_text(rng, alphabet, 12);
        const std::vector<std::string> scanned = scanner_pre_tokens(text);
        check(scanned == regex_pre_tokens(text), "pre-tokens differ from std::regex", text);
        std::string joined;
        for (const std::string& token : scanned) joined += token;
        check(joined == text, "pre-tokens do not cover the text", text);
    }
    // Long runs of one class, which the scanner crosses 32 bytes at a time, with their
    // ends at every offset in and around those blocks.
    const std::vector<std::string> classes = {"aZqM", "09", " \t\n\r", std::string("_.$-'\x80\xff\0", 8)};
    std::uniform_int_distribution<std::size_t> pick(0, classes.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int segment = round % 4; segment < 6; ++segment) text += random_text(rng, classes[pick(rng)], 70);
        check(scanner_pre_tokens(text) == regex_pre_tokens(text), "pre-tokens of long runs differ from std::regex", text);
    }
}

// The merge rule as a plain rescan: lowest rank, leftmost on ties, one pair per pass.
std::vector<std::string> reference_merge(const std::string& word, const std::map<std::string, int>& ranks) {
    std::vector<std::string> pieces;
    for (char c : word) pieces.emplace_back(1, c);
    for (;;) {
        int64_t best_rank = INT64_MAX;  // every 32-bit rank is lower
        int best = -1;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const auto found = ranks.find(pieces[i] + pieces[i + 1]);
            if (found != ranks.end() && found->second < best_rank) {
                best_rank = found->second;
                best = static_cast<int>(i);
            }
        }
        if (best < 0) return pieces;
        pieces[best] += pieces[best + 1];
        pieces.erase(pieces.begin() + best + 1);
    }
}

std::vector<std::string> tree_merge(const std::string& word, const std::map<std::string, int>& ranks,
                                    vellum::MergeState& state) {
    state.reset(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) state.value(i) = static_cast<uint32_t>(i);
    state.merge([&](uint32_t left, uint32_t right_end, uint32_t, uint32_t) {
        const auto found = ranks.find(word.substr(left, right_end - left));
        return found == ranks.end() ? vellum::kNoMerge : vellum::PairMerge{found->second, left};
    });
    std::vector<uint32_t> starts;
    state.for_each_piece([&](uint32_t start) { starts.push_back(start); });
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : word.size();
        pieces.push_back(word.substr(starts[i], end - starts[i]));
    }
    return pieces;
}

void test_merge_loop_matches_rescan() {
    std::mt19937 rng(777);
    vellum::MergeState state;
    for (int round = 0; round < 3000; ++round) {
        std::map<std::string, int> ranks;
        std::uniform_int_distribution<int> rank(-3, 12);  // few distinct ranks: many ties
        const int entries = 1 + round % 40;
        for (int e = 0; e < entries; ++e) {
            std::string joined = random_text(rng, "abc", 5);
            if (joined.size() >= 2) ranks[joined] = rank(rng);
        }
        if (round % 7 == 0) ranks["ab"] = 2147483647;  // merges after every other rank
        for (int w = 0; w < 10; ++w) {
            std::string word = random_text(rng, "abc", 80);
            if (word.empty()) word = "a";
            check(tree_merge(word, ranks, state) == reference_merge(word, ranks),
                  "merge loop differs from the rescan", word);
        }
    }
    // Long runs of one byte exercise the deeper levels of the tree.
    const std::map<std::string, int> runs = {{"aa", 0}, {"aaaa", 1}, {"aaa", 2}, {"aaaaaaaa", 3}};
    for (std::size_t length : {63u, 64u, 65u, 511u, 512u, 4097u}) {
        const std::string word(length, 'a');
        check(tree_merge(word, runs, state) == reference_merge(word, runs), "long run", word.substr(0, 8));
    }
}

// Both ways of reading a key give the same words, for every length and for keys with
// NUL bytes and bytes from 0x80 up: the tables are filled through one and read through both.
void test_padded_key_words_match() {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string buffer(64, '\0');
    for (int round = 0; round < 20000; ++round) {
        for (char& c : buffer) c = static_cast<char>(round % 3 == 0 && byte(rng) < 128 ? 0 : byte(rng));
        const std::size_t start = static_cast<std::size_t>(byte(rng)) % 24;
        const std::size_t length = static_cast<std::size_t>(round) % 20;
        const std::string_view key(buffer.data() + start, length);
        const vellum::KeyWords plain = vellum::key_words(key);
        const vellum::KeyWords padded = vellum::key_words_padded(key);
        check(plain.first == padded.first && plain.second == padded.second && plain.hash == padded.hash,
              "padded key words differ", std::string(key));
    }
}

// A token the filter turned away would never merge: every token must pass, short keys
// and long ones alike. Others pass rarely, or the filter would save no probes.
void test_token_filter() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(1, 40);
    const auto random_bytes = [&] {
        std::string bytes(static_cast<std::size_t>(length(rng)), '\0');
        for (char& c : bytes) c = static_cast<char>(byte(rng));
        return bytes;
    };
    vellum::ByteStringMap vocab;
    std::vector<std::string> tokens;
    for (int i = 0; i < 50000; ++i) {
        tokens.push_back(random_bytes());
        vocab.assign(tokens.back(), i);
    }
    const vellum::TokenFilter filter(vocab);
    std::size_t missing = 0;
    for (const std::string& token : tokens) missing += !filter.may_contain(vellum::key_words(token).hash);
    check(missing == 0, "token filter: a token turned away", std::to_string(missing) + " of them");
    std::size_t passing = 0;
    std::size_t others = 0;
    for (int i = 0; i < 50000; ++i) {
        const std::string other = random_bytes();
        if (vocab.find(other) != nullptr) continue;
        ++others;
        passing += filter.may_contain(vellum::key_words(other).hash);
    }
    check(passing * 10 < others, "token filter: most other byte strings turned away",
          std::to_string(passing) + " of " + std::to_string(others) + " passed");
    check(vellum::TokenFilter().may_contain(0), "token filter: an empty filter passes everything", "");
}

void test_batch_runner() {
    for (std::size_t count : {0, 1, 2, 7, 1000}) {
        for (std::size_t threads : {1, 2, 3, 8, 5000}) {
            std::vector<std::string> texts;
            for (std::size_t i = 0; i < count; ++i) texts.push_back(std::string((i * 7919) % 97, 'a') + std::to_string(i));
            std::vector<std::atomic<int>> calls(count);
            const auto results = vellum::map_batch(texts, threads, [&](const std::string& text) {
                calls[static_cast<std::size_t>(std::stoul(text.substr(text.find_first_not_of('a'))))]++;
                return text.size() * 2 + 1;
            });
            bool ok = results.size() == count;
            for (std::size_t i = 0; ok && i < count; ++i) ok = results[i] == texts[i].size() * 2 + 1 && calls[i] == 1;
            check(ok, "batch results in order, each text once", std::to_string(count) + "/" + std::to_string(threads));
        }
    }
    for (std::size_t threads : {1, 2, 8}) {
        std::vector<std::string> texts(500, "x");
        texts[321] = "boom";
        std::string caught;
        try {
            vellum::map_batch(texts, threads, [](const std::string& text) {
                if (text == "boom") throw std::runtime_error("worker failed");
                return text.size();
            });
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
        check(caught == "worker failed", "batch worker exception rethrown", std::to_string(threads));
    }
    check(vellum::available_cores() >= 1, "available cores", "");
}

void test_huge_page_arrays() {
    constexpr std::size_t kLarge = vellum::huge_pages::kThreshold / sizeof(int32_t);
    for (const std::size_t filled : {std::size_t{0}, std::size_t{1000}, kLarge - 1, kLarge + 12345}) {
        for (const std::size_t wanted : {filled + 1, kLarge - 1, kLarge, 3 * kLarge + 7}) {
            std::vector<int32_t> items(filled);
            for (std::size_t i = 0; i < filled; ++i) items[i] = static_cast<int32_t>(i * 2654435761u);
            vellum::huge_pages::reserve(items, wanted);
            bool ok = items.size() == filled && items.capacity() >= wanted;
            for (std::size_t i = 0; ok && i < filled; ++i) ok = items[i] == static_cast<int32_t>(i * 2654435761u);
            check(ok, "reserve keeps the items", std::to_string(filled) + "/" + std::to_string(wanted));
        }
    }
    // A large block starts on a 2 MiB boundary, so that every page of it can be huge;
    // both kinds are written through to their ends (ASan checks the frees in the Python
    // suite, where long pre-tokens take the large kind).
    for (const std::size_t count : {std::size_t{10}, kLarge, 2 * kLarge + 3}) {
        std::vector<int32_t, vellum::HugePageAllocator<int32_t>> block(count, 7);
        block.back() = 8;
        const bool aligned = reinterpret_cast<std::uintptr_t>(block.data()) % vellum::huge_pages::kPage == 0;
        check(block.front() == 7 && block.back() == 8 && (count < kLarge || aligned), "huge page allocator",
              std::to_string(count));
    }
}

}  // namespace

struct IdList {
    std::vector<int32_t> ids;
    void operator()(int32_t id) { ids.push_back(id); }
    void append(const int32_t* first, std::size_t n) { ids.insert(ids.end(), first, first + n); }
};

// Fills `cache` with `words`, each encoded as `ids_of` says; returns false when encoding
// was asked for a word that was already kept.
bool fill(vellum::WordCache& cache, const std::map<std::string, std::vector<int32_t>>& ids_of,
          const std::vector<std::string>& words) {
    bool once = true;
    for (const std::string& word : words) {
        IdList out;
        cache.emit(word, vellum::key_words(word), out, [&](std::string_view, const vellum::KeyWords&, auto& sink) {
            for (const int32_t id : ids_of.at(word)) sink(id);
        });
        once = once && out.ids == ids_of.at(word);
    }
    return once;
}

// The ids `cache` keeps for `word`, or nothing.
std::vector<int32_t> kept(const vellum::WordCache& cache, const std::string& word) {
    IdList out;
    cache.emit_kept(word, vellum::key_words(word), out);
    return out.ids;
}

void test_word_cache_merge() {
    std::mt19937 rng(7);
    std::map<std::string, std::vector<int32_t>> ids_of;
    std::uniform_int_distribution<int> count(1, 4);
    std::uniform_int_distribution<int32_t> id(0, 200000);
    while (ids_of.size() < 3000) {
        std::vector<int32_t> ids(static_cast<std::size_t>(count(rng)));
        for (int32_t& each : ids) each = id(rng);
        ids_of.emplace(random_text(rng, "abcdefghij ", 40), std::move(ids));
    }
    std::vector<std::string> words;
    for (const auto& [word, ids] : ids_of) words.push_back(word);
    std::shuffle(words.begin(), words.end(), rng);
    // The two overlap in a third of the words.
    const std::vector<std::string> first(words.begin(), words.begin() + 2000);
    const std::vector<std::string> second(words.begin() + 1000, words.end());
    vellum::WordCache base;
    vellum::WordCache more;
    check(fill(base, ids_of, first) && fill(more, ids_of, second), "word cache: each word's ids, from the encoder", "");
    const std::unique_ptr<vellum::WordCache> merged = vellum::WordCache::merged(&base, more);
    check(merged->size() == words.size(), "merged word cache: every word once", "");
    for (const std::string& word : words) {
        check(kept(*merged, word) == ids_of.at(word), "merged word cache: the word's own ids", word);
    }
    const std::unique_ptr<vellum::WordCache> alone = vellum::WordCache::merged(nullptr, more);
    // words[0] is among the first only.
    check(alone->size() == second.size() && kept(*alone, first.front()).empty(),
          "word cache merged without a base: the other's words alone", "");

    // A cache stops growing at the process's bound, and a merge goes no further.
    const std::size_t limit = vellum::word_cache_limit();
    vellum::set_word_cache_limit(vellum::word_cache_bytes() + (std::size_t{1} << 20));
    vellum::WordCache full;
    std::map<std::string, std::vector<int32_t>> numbered;
    std::vector<std::string> many;
    for (std::size_t i = 0; full.make_room(8); ++i) {
        many.push_back("w" + std::to_string(i));
        numbered[many.back()] = {static_cast<int32_t>(i)};
        fill(full, numbered, {many.back()});
    }
    check(full.full() && full.size() > 1000 && vellum::word_cache_bytes() <= vellum::word_cache_limit(),
          "word cache: full at the bound", std::to_string(full.size()));
    const std::unique_ptr<vellum::WordCache> capped = vellum::WordCache::merged(&full, more);
    check(capped == nullptr || (kept(*capped, many.back()) == numbered[many.back()] &&
                                vellum::word_cache_bytes() <= vellum::word_cache_limit()),
          "merged word cache: nothing beyond the bound", "");
    vellum::set_word_cache_limit(limit);
}

// A call that ends with many new words publishes them: two calls that start afterwards
// at once, one of which must take a new cache of its own, both find them unencoded.
void test_word_cache_publishing() {
    const vellum::CacheOwner owner;
    std::vector<std::string> words;
    for (int i = 0; i < 2000; ++i) words.push_back("p" + std::to_string(i));
    int encoded = 0;
    const auto encode = [&](std::string_view word, const vellum::KeyWords&, auto& sink) {
        ++encoded;
        sink(static_cast<int32_t>(std::stoi(std::string(word.substr(1)))));
    };
    const auto emit_all = [&](vellum::LeasedWordCache& cache) {
        bool right = true;
        for (std::size_t i = 0; i < words.size(); ++i) {
            IdList out;
            cache.emit(words[i], words[i].data() + words[i].size(), out, encode);
            right = right && out.ids == std::vector<int32_t>{static_cast<int32_t>(i)};
        }
        return right;
    };
    {
        vellum::LeasedWordCache first(owner, vellum::LeasedWordCache::kPublishingBytes);
        check(emit_all(first), "leased word cache: the encoder's ids", "");
    }
    check(encoded == 2000, "leased word cache: each new word encoded once", "");
    {
        vellum::LeasedWordCache second(owner, vellum::LeasedWordCache::kPublishingBytes);
        check(emit_all(second), "leased word cache: the thread's lease keeps its ids", "");
    }
    // Another thread starts from what the first call published.
    bool published_right = false;
    std::thread([&] {
        vellum::LeasedWordCache third(owner, vellum::LeasedWordCache::kPublishingBytes);
        published_right = emit_all(third);
    }).join();
    check(published_right, "leased word cache: the published ids", "");
    check(encoded == 2000, "leased word caches after a publish: no word encoded again", "");
    vellum::drop_word_caches(owner);
}

int main() {
    test_pre_tokeniser_matches_regex();
    test_merge_loop_matches_rescan();
    test_padded_key_words_match();
    test_token_filter();
    test_batch_runner();
    test_huge_page_arrays();
    test_word_cache_merge();
    test_word_cache_publishing();
    return vellum::native_checks::report("native");
}
