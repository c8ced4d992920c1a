#include <algorithm>
#include <utility>
#include <limits>
#include <stdexcept>

#include "tokenizer/loaders/loaders.h"
#include "tokenizer/wordpiece/wordpiece_tokenizer.h"
#include "tokenizer/words.h"

namespace vellum {

namespace {

constexpr std::string_view kContinuationPrefix = "##";

// A word gives either all its pieces or one unknown id, so a sink can take back the
// pieces of the word in progress.
struct IdSink {
    std::vector<int32_t>& ids;
    std::size_t word_start = 0;
    void begin_word() { word_start = ids.size(); }
    void piece(int32_t id) { ids.push_back(id); }
    void unknown_word(int32_t unk_id) {
        ids.resize(word_start);
        ids.push_back(unk_id);
    }
};

struct CountSink {
    std::size_t count = 0;
    std::size_t word_start = 0;
    void begin_word() { word_start = count; }
    void piece(int32_t) { ++count; }
    void unknown_word(int32_t) { count = word_start + 1; }
};

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(const std::string& vocab_txt_path)
    : WordPieceTokenizer(load_vocab_txt(vocab_txt_path)) {}

WordPieceTokenizer::WordPieceTokenizer(WordPieceVocabulary vocabulary)
    : vocab_(std::move(vocabulary.vocab)), id_to_token_(std::move(vocabulary.id_to_token)) {
    // The trie takes the tokens in id order, which is the vocabulary's own: tokens that
    // share a prefix sit near each other there, and so do their nodes.
    struct Entry {
        int32_t id;
        std::size_t offset;
        std::size_t length;
    };
    std::vector<Entry> entries;
    entries.reserve(vocab_.size());
    std::string bytes;
    vocab_.for_each([&](std::string_view token, int32_t id) {
        if (token.size() > kMaxTrieToken) {
            long_token_lengths_.push_back(token.size());
            return;
        }
        entries.push_back({id, bytes.size(), token.size()});
        bytes.append(token);
    });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    pieces_.reserve(bytes.size());
    for (const Entry& entry : entries) {
        pieces_.insert(std::string_view(bytes).substr(entry.offset, entry.length), entry.id);
    }
    std::sort(long_token_lengths_.begin(), long_token_lengths_.end(), std::greater<>());
    long_token_lengths_.erase(std::unique(long_token_lengths_.begin(), long_token_lengths_.end()),
                              long_token_lengths_.end());
    continuation_node_ = pieces_.walk(WordPieceTrie::root(), kContinuationPrefix);
}

std::vector<int32_t> WordPieceTokenizer::encode(const std::string& text) const {
    std::vector<int32_t> ids;
    ids.reserve(text.size() / 4);
    IdSink sink{ids};
    encode_into(text, sink);
    return ids;
}

std::size_t WordPieceTokenizer::count(const std::string& text) const {
    CountSink sink;
    encode_into(text, sink);
    return sink.count;
}

template <class Sink>
void WordPieceTokenizer::encode_into(std::string_view text, Sink& sink) const {
    for_each_word(text, [&](std::string_view word) { wordpiece_tokenize(word, sink); });
}

// Greedy longest match first: at each position the longest vocabulary piece wins, the
// first piece looked up as it stands and every later one behind "##". The trie yields
// exactly the piece that trying every candidate from the longest down would find.
template <class Sink>
void WordPieceTokenizer::wordpiece_tokenize(std::string_view word, Sink& sink) const {
    sink.begin_word();
    // Most words of running text are tokens themselves, and the whole word is the
    // longest candidate at position 0: one lookup settles them.
    if (word.size() <= vocab_.max_key_length()) {
        if (const int32_t* id = vocab_.find(word)) {
            sink.piece(*id);
            return;
        }
    }
    std::size_t start = 0;
    while (start < word.size()) {
        WordPieceTrie::Match match = long_match(word, start);
        if (match.length == 0) {
            const int32_t from = start == 0 ? WordPieceTrie::root() : continuation_node_;
            if (from != WordPieceTrie::kNoNode) match = pieces_.longest_match(from, word.substr(start));
        }
        if (match.length == 0) {
            sink.unknown_word(UNK_ID);
            return;
        }
        sink.piece(match.id);
        start += match.length;
    }
}

// The longest of the tokens kept out of the trie that fits at `start`: any of them is
// longer than every token in the trie.
WordPieceTrie::Match WordPieceTokenizer::long_match(std::string_view word, std::size_t start) const {
    const std::size_t prefix = start == 0 ? 0 : kContinuationPrefix.size();
    std::string candidate;
    for (const std::size_t length : long_token_lengths_) {
        const std::size_t covered = length - prefix;
        if (start + covered > word.size()) continue;
        candidate.assign(start == 0 ? "" : kContinuationPrefix).append(word.substr(start, covered));
        if (const int32_t* id = vocab_.find(candidate)) return WordPieceTrie::Match{covered, *id};
    }
    return WordPieceTrie::Match{};
}

std::string WordPieceTokenizer::decode(const std::vector<int32_t>& ids) const {
    std::string result;
    result.reserve(ids.size() * 8);
    for (const int32_t id : ids) {
        const auto token = id_to_token_.find(id);
        if (!token) continue;
        if (token->size() > kContinuationPrefix.size() && token->starts_with(kContinuationPrefix)) {
            result.append(token->substr(kContinuationPrefix.size()));
        } else {
            result.push_back(' ');
            result.append(*token);
        }
    }
    if (!result.empty() && result.front() == ' ') result.erase(0, 1);
    return result;
}

}  // namespace vellum
