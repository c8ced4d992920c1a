/*
 * Cuts a pre-token into vocabulary tokens, the longest match first, over a trie that the
 * constructor fills from the token table. The session's tokenize works through a word cache that
 * holds bare ids: its callback runs the model's own tokenize and reduces each token to one value,
 * and WordTokenSink turns values back into byte ranges with the table of token lengths. Both
 * directions must therefore agree on how the prefix is counted.
 */
#include "tokenizer/model/wordpiece_model.h"

#include <algorithm>

namespace vellum {

WordPieceModel::WordPieceModel(const WordPieceModelConfig& config)
    : TokenTableModel(config.vocab),
      unk_token_(config.unk_token),
      prefix_(config.continuing_subword_prefix),
      max_chars_(config.max_input_chars_per_word) {
    if (const int32_t* id = tokens_.find(unk_token_)) unk_id_ = *id;
    // In id order, so that tokens sharing a prefix share nearby nodes; the table's own
    // choice settles a token given twice.
    std::string arena;
    // Each entry is an id with an offset and a length, not a pointer, because the arena may move
    // while it grows.
    std::vector<std::pair<int32_t, std::pair<std::size_t, std::size_t>>> spans;
    tokens_.for_each([&](std::string_view token, int32_t id) {
        spans.push_back({id, {arena.size(), token.size()}});
        arena.append(token);
    });
    std::sort(spans.begin(), spans.end());
    trie_.reserve(arena.size());
    for (const auto& [id, span] : spans) trie_.insert(std::string_view(arena).substr(span.first, span.second), id);
    continuation_node_ = trie_.walk(WordPieceTrie::root(), prefix_);
    std::size_t max_id = 0;
    for (const auto& [id, span] : spans) max_id = std::max(max_id, static_cast<std::size_t>(id));
    // Bounds the table's memory: with 10 tokens, a highest id of 1063 still gets a table and 1064
    // does not. A negative id becomes huge in the cast and so leaves the table empty too, which
    // keeps -1 free to mean unknown.
    if (max_id < 4 * spans.size() + 1024) {
        token_length_.assign(max_id + 1, 0);
        for (const auto& [id, span] : spans) token_length_[static_cast<std::size_t>(id)] = static_cast<uint32_t>(span.second);
    }
}

namespace {

// A word's cached values (wordpiece_model.h) as tokens with their ranges.
struct WordTokenSink {
    std::vector<ModelToken>& out;
    const uint32_t* lengths;
    uint32_t prefix;
    int32_t unk_id;
    uint32_t piece_size;
    uint32_t position = 0;
    void operator()(int32_t value) {
        if (value < 0) {
            out.push_back({unk_id, 0, piece_size});
            return;
        }
        // A later token's text includes the prefix, which the piece lacks: after "play" at 0 to 4,
        // "##ing" with the prefix "##" has 5 - 2 = 3 bytes and covers 4 to 7.
        const uint32_t length = lengths[value] - (position == 0 ? 0 : prefix);
        out.push_back({value, position, position + length});
        position += length;
    }
    void append(const int32_t* values, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) (*this)(values[i]);
    }
};

}  // namespace

void WordPieceModel::Session::tokenize(std::string_view piece, std::vector<ModelToken>& out, const char* buffer_end) {
    // Without lengths, ranges can't be rebuilt from ids, so the cache is bypassed.
    if (model_.token_length_.empty() || piece.empty()) {
        model_.tokenize(piece, out);
        return;
    }
    WordTokenSink sink{out, model_.token_length_.data(), static_cast<uint32_t>(model_.prefix_.size()),
                       model_.unk_id_.value_or(-1), static_cast<uint32_t>(piece.size())};
    const char* const end = buffer_end != nullptr ? buffer_end : piece.data() + piece.size();
    cache_.emit(piece, end, sink, [&](std::string_view word, const KeyWords&, auto& word_sink) {
        scratch_.clear();
        model_.tokenize(word, scratch_);
        for (std::size_t k = 0; k < scratch_.size(); ++k) {
            const ModelToken& token = scratch_[k];
            const std::size_t text = model_.token_length_[static_cast<std::size_t>(token.id)];
            // An unknown token spans the whole piece, so its range normally differs from its
            // text's length: "[UNK]" over a 3-byte piece has 3 against 5 and is stored as -1. Over
            // a 5-byte piece the two agree, and the plain id gives the same range.
            const std::size_t length = text - (k == 0 ? 0 : model_.prefix_.size());
            // Else the unknown token, alone over the whole piece.
            word_sink(token.end - token.start == length ? token.id : -1);
        }
    });
}

void WordPieceModel::tokenize(std::string_view piece, std::vector<ModelToken>& out) const {
    const auto unknown = [&](std::size_t first_token) {
        // Removes only this piece's tokens; those already in out from earlier pieces stay.
        out.resize(first_token);
        if (unk_id_) out.push_back({*unk_id_, 0, static_cast<uint32_t>(piece.size())});
    };
    const std::size_t chars = static_cast<std::size_t>(
        std::count_if(piece.begin(), piece.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    const std::size_t first_token = out.size();
    if (chars > max_chars_) return unknown(first_token);
    // Most words of running text are tokens themselves, and the longest candidate at the
    // start: one lookup settles them.
    if (piece.size() <= tokens_.max_token_length()) {
        if (const int32_t* id = tokens_.find(piece)) {
            out.push_back({*id, 0, static_cast<uint32_t>(piece.size())});
            return;
        }
    }
    std::size_t start = 0;
    while (start < piece.size()) {
        const int32_t from = start == 0 ? WordPieceTrie::root() : continuation_node_;
        WordPieceTrie::Match match;
        if (from != WordPieceTrie::kNoNode) match = trie_.longest_match<true>(from, piece.substr(start));
        // The greedy choice is not taken back: with "ab", "abc" and "##cd", the piece "abcd" takes
        // "abc", finds nothing for "d" and becomes unknown.
        if (match.length == 0) return unknown(first_token);
        out.push_back({match.id, static_cast<uint32_t>(start), static_cast<uint32_t>(start + match.length)});
        start += match.length;
    }
}

}  // namespace vellum
