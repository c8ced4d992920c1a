#include <algorithm>
#include <utility>
#include <limits>
#include <stdexcept>

#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/loaders.h"
#include "tokenizer/wordpiece/wordpiece_tokenizer.h"
#include "tokenizer/words.h"

namespace vellum {

namespace {

constexpr std::string_view kContinuationPrefix = "##";
constexpr const char* kNoSpecialTokens =
    "add_special_tokens needs a tokenizer built with the BERT pipeline (lowercase=True or False, or from_hf_json)";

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

WordPieceTokenizer::WordPieceTokenizer(WordPieceVocabulary vocabulary, WordPiecePipelineSettings settings)
    : WordPieceTokenizer(std::move(vocabulary)) {
    const int32_t* unk = vocab_.find(settings.unk_token);
    if (unk == nullptr) {
        throw std::invalid_argument("the vocabulary has no unknown token " + text_for_message(settings.unk_token));
    }
    const auto check_id = [](int32_t id, std::string_view what) {
        if (id < 0) throw std::invalid_argument(std::string(what) + " has a negative id: " + std::to_string(id));
    };
    for (const AddedToken& token : settings.added_tokens) check_id(token.id, "added token " + text_for_message(token.content));
    for (const int32_t id : settings.sequence_prefix_ids) check_id(id, "a sequence's first token");
    for (const int32_t id : settings.sequence_suffix_ids) check_id(id, "a sequence's last token");
    const int32_t continuation = pieces_.walk(WordPieceTrie::root(), settings.continuing_subword_prefix);
    pipeline_ = std::make_shared<const Pipeline>(Pipeline{
        BertPreTokenizer(BertNormalizer(settings.normalizer)),
        AddedTokenMatcher(std::move(settings.added_tokens)),
        *unk,
        std::move(settings.continuing_subword_prefix),
        continuation,
        settings.max_input_chars_per_word,
        std::move(settings.sequence_prefix_ids),
        std::move(settings.sequence_suffix_ids),
        std::move(settings.decoder),
    });
}

WordPieceTokenizer WordPieceTokenizer::bert(const std::string& vocab_txt_path, bool lowercase) {
    WordPieceVocabulary vocabulary = load_vocab_txt(vocab_txt_path);
    WordPiecePipelineSettings settings;
    settings.normalizer = BertNormalizerFlags{true, true, lowercase, lowercase};
    const auto id_of = [&](std::string_view token) -> const int32_t* { return vocabulary.vocab.find(token); };
    for (const std::string_view required : {"[UNK]", "[CLS]", "[SEP]"}) {
        if (id_of(required) == nullptr) {
            throw std::invalid_argument("vocab.txt has no line " + std::string(required) +
                                        ", which the BERT pipeline needs: " + text_for_message(vocab_txt_path));
        }
    }
    for (const std::string_view special : {"[UNK]", "[SEP]", "[CLS]", "[PAD]", "[MASK]"}) {
        if (const int32_t* id = id_of(special)) settings.added_tokens.push_back({std::string(special), *id, true});
    }
    settings.sequence_prefix_ids = {*id_of("[CLS]")};
    settings.sequence_suffix_ids = {*id_of("[SEP]")};
    return WordPieceTokenizer(std::move(vocabulary), std::move(settings));
}

WordPieceTokenizer WordPieceTokenizer::from_hf_json(const std::string& path) {
    WordPieceHfJson file = load_wordpiece_hf_json(path);
    return WordPieceTokenizer(std::move(file.vocabulary), std::move(file.settings));
}

std::vector<int32_t> WordPieceTokenizer::encode(std::string_view text) const { return encode(text, false); }

std::size_t WordPieceTokenizer::count(std::string_view text) const { return count(text, false); }

std::vector<int32_t> WordPieceTokenizer::encode(std::string_view text, bool add_special_tokens) const {
    std::vector<int32_t> ids;
    ids.reserve(text.size() / 4);
    IdSink sink{ids};
    if (pipeline_) {
        encode_pipeline(text, add_special_tokens, sink);
    } else {
        if (add_special_tokens) throw std::invalid_argument(kNoSpecialTokens);
        encode_into(text, sink);
    }
    return ids;
}

std::size_t WordPieceTokenizer::count(std::string_view text, bool add_special_tokens) const {
    CountSink sink;
    if (pipeline_) {
        encode_pipeline(text, add_special_tokens, sink);
    } else {
        if (add_special_tokens) throw std::invalid_argument(kNoSpecialTokens);
        encode_into(text, sink);
    }
    return sink.count;
}

template <class Sink>
void WordPieceTokenizer::encode_into(std::string_view text, Sink& sink) const {
    const WordCut cut{kContinuationPrefix, continuation_node_, UNK_ID};
    for_each_word(text, [&](std::string_view word) { cut_word<false>(word, cut, sink); });
}

// Greedy longest match first: at each position the longest vocabulary piece wins, the
// first piece looked up as it stands and every later one behind the prefix. The trie
// yields exactly the piece that trying every candidate from the longest down would find.
template <bool AtBoundary, class Sink>
void WordPieceTokenizer::cut_word(std::string_view word, const WordCut& cut, Sink& sink) const {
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
        WordPieceTrie::Match match = long_match<AtBoundary>(word, start, cut.prefix);
        if (match.length == 0) {
            const int32_t from = start == 0 ? WordPieceTrie::root() : cut.continuation_node;
            if (from != WordPieceTrie::kNoNode) match = pieces_.longest_match<AtBoundary>(from, word.substr(start));
        }
        if (match.length == 0) {
            sink.unknown_word(cut.unk_id);
            return;
        }
        sink.piece(match.id);
        start += match.length;
    }
}

// The longest of the tokens kept out of the trie that fits at `start`: any of them is
// longer than every token in the trie.
template <bool AtBoundary>
WordPieceTrie::Match WordPieceTokenizer::long_match(std::string_view word, std::size_t start,
                                                    std::string_view prefix) const {
    if (start == 0) prefix = std::string_view();
    std::string candidate;
    for (const std::size_t length : long_token_lengths_) {
        if (length <= prefix.size()) continue;
        const std::size_t covered = length - prefix.size();
        if (start + covered > word.size()) continue;
        if constexpr (AtBoundary) {
            const std::size_t end = start + covered;
            if (end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) continue;
        }
        candidate.assign(prefix).append(word.substr(start, covered));
        if (const int32_t* id = vocab_.find(candidate)) return WordPieceTrie::Match{covered, *id};
    }
    return WordPieceTrie::Match{};
}

template <class Sink>
void WordPieceTokenizer::encode_pipeline(std::string_view text, bool add_special_tokens, Sink& sink) const {
    const Pipeline& pipeline = *pipeline_;
    const WordCut cut{pipeline.prefix, pipeline.continuation_node, pipeline.unk_id};
    const auto whole = [&](int32_t id) {
        sink.begin_word();
        sink.piece(id);
    };
    if (add_special_tokens) {
        for (const int32_t id : pipeline.sequence_prefix_ids) whole(id);
    }
    const auto words = [&](std::string_view stretch) {
        pipeline.pre_tokenizer.for_each_word(stretch, pipeline.max_chars, [&](std::string_view word, bool too_long) {
            if (too_long) {
                sink.begin_word();
                sink.unknown_word(pipeline.unk_id);
            } else {
                cut_word<true>(word, cut, sink);
            }
        });
    };
    pipeline.added.split(text, words, whole);
    if (add_special_tokens) {
        for (const int32_t id : pipeline.sequence_suffix_ids) whole(id);
    }
}

namespace {

// The clean-up of HF's WordPiece decoder, applied to each token as it is joined on: the
// spaces before some punctuation and contractions go. Each rule runs over the whole
// token in turn, so a later rule sees what an earlier one left.
void clean_up(std::string& token) {
    static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
        {" .", "."},   {" ?", "?"},     {" !", "!"},   {" ,", ","},         {" ' ", "'"},   {" n't", "n't"},
        {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    if (token.find(' ') == std::string::npos) return;
    for (const auto& [from, to] : kRules) {
        std::size_t pos = token.find(from);
        if (pos == std::string::npos) continue;
        std::string replaced;
        std::size_t done = 0;
        for (; pos != std::string::npos; pos = token.find(from, done)) {
            replaced.append(token, done, pos - done).append(to);
            done = pos + from.size();
        }
        replaced.append(token, done, std::string::npos);
        token = std::move(replaced);
    }
}

}  // namespace

// A pipeline's special added tokens are left out unless asked for, as HF's decode
// leaves them by default; ids with no token are skipped. The first token is written as
// it is, prefix and all; each later one that starts with the prefix loses it and glues
// on, any other one comes after a space. Without a pipeline, a "##" piece longer than the
// prefix glues on, any other token comes after a space, and the space before the first
// piece is dropped.
bool WordPieceTokenizer::append_piece(int32_t id, bool first, bool skip_special_tokens, std::string& out) const {
    if (!pipeline_) {
        const auto token = id_to_token_.find(id);
        if (!token) return false;
        const std::size_t start = out.size();
        if (token->size() > kContinuationPrefix.size() && token->starts_with(kContinuationPrefix)) {
            out.append(token->substr(kContinuationPrefix.size()));
        } else {
            out.push_back(' ');
            out.append(*token);
        }
        if (first && out[start] == ' ') out.erase(start, 1);
        return true;
    }
    const Pipeline& pipeline = *pipeline_;
    const WordPieceDecoderSettings& decoder = pipeline.decoder;
    const AddedToken* added = pipeline.added.find_id(id);
    if (added != nullptr && added->special && skip_special_tokens) return false;
    std::string_view text;
    if (added != nullptr) {
        text = added->content;
    } else if (const auto found = id_to_token_.find(id)) {
        text = *found;
    } else {
        return false;
    }
    if (!decoder.wordpiece) {
        if (!first) out.push_back(' ');
        out.append(text);
        return true;
    }
    std::string token;
    if (first) {
        token.assign(text);
    } else if (text.starts_with(decoder.prefix)) {
        token.assign(text.substr(decoder.prefix.size()));
    } else {
        token.assign(" ").append(text);
    }
    if (decoder.cleanup) clean_up(token);
    out.append(token);
    return true;
}

std::string WordPieceTokenizer::decode(const std::vector<int32_t>& ids) const { return decode(ids, true); }

std::string WordPieceTokenizer::decode(const std::vector<int32_t>& ids, bool skip_special_tokens) const {
    std::string result;
    result.reserve(ids.size() * 8);
    bool first = true;
    for (const int32_t id : ids) {
        if (append_piece(id, first, skip_special_tokens, result)) first = false;
    }
    return result;
}

std::optional<int32_t> WordPieceTokenizer::token_to_id(std::string_view token) const {
    if (pipeline_) {
        for (const AddedToken& added : pipeline_->added.tokens()) {
            if (added.content == token) return added.id;
        }
    }
    if (const int32_t* id = vocab_.find(token)) return *id;
    return std::nullopt;
}

std::optional<std::string_view> WordPieceTokenizer::id_to_token(int32_t id) const {
    if (pipeline_) {
        if (const AddedToken* added = pipeline_->added.find_id(id)) return std::string_view(added->content);
    }
    return id_to_token_.find(id);
}

std::vector<AddedToken> WordPieceTokenizer::special_tokens() const {
    std::vector<AddedToken> tokens;
    if (pipeline_) {
        for (const AddedToken& added : pipeline_->added.tokens()) {
            if (added.special) tokens.push_back(added);
        }
    }
    return tokens;
}

}  // namespace vellum
