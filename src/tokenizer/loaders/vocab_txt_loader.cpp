// WordPiece vocab.txt: line i, split at LF only (a CR stays in its token), is the token
// with id i. An empty line is no token but uses up its id.

#include <limits>
#include <stdexcept>

#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/loaders.h"

namespace vellum {

WordPieceVocabulary load_vocab_txt(const std::string& path) {
    std::string contents;
    if (!read_file(path, contents)) throw std::runtime_error("Cannot open vocab.txt: " + text_for_message(path));

    // Room for the tokens there are: empty lines, however many, take none.
    std::size_t tokens = 0;
    for_each_line(contents, [&](std::string_view line) { tokens += !line.empty(); });
    WordPieceVocabulary vocabulary;
    vocabulary.vocab.reserve(tokens);

    int64_t id = 0;
    for_each_line(contents, [&](std::string_view token) {
        if (id > std::numeric_limits<int32_t>::max()) {
            throw std::length_error("vocab.txt has more lines than 32-bit ids can number: " + text_for_message(path));
        }
        const auto token_id = static_cast<int32_t>(id++);
        if (token.empty()) return;
        vocabulary.vocab.assign(token, token_id);
        vocabulary.id_to_token.assign(token_id, token);
    });
    if (vocabulary.vocab.empty()) throw std::runtime_error("vocab.txt is empty: " + text_for_message(path));
    return vocabulary;
}

}  // namespace vellum
