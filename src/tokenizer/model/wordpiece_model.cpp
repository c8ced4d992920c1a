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
    std::vector<std::pair<int32_t, std::pair<std::size_t, std::size_t>>> spans;
    tokens_.for_each([&](std::string_view token, int32_t id) {
        spans.push_back({id, {arena.size(), token.size()}});
        arena.append(token);
    });
    std::sort(spans.begin(), spans.end());
    trie_.reserve(arena.size());
    for (const auto& [id, span] : spans) trie_.insert(std::string_view(arena).substr(span.first, span.second), id);
    continuation_node_ = trie_.walk(WordPieceTrie::root(), prefix_);
}

void WordPieceModel::tokenize(std::string_view piece, std::vector<ModelToken>& out) const {
    const auto unknown = [&](std::size_t first_token) {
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
        if (match.length == 0) return unknown(first_token);
        out.push_back({match.id, static_cast<uint32_t>(start), static_cast<uint32_t>(start + match.length)});
        start += match.length;
    }
}

}  // namespace vellum
