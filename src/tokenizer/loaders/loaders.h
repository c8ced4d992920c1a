#pragma once
// The vocabulary loaders: each reads one whole file into the plain value that a
// tokenizer is built from, or throws. The BPE tokenizer.json loader, whose value holds
// parsed JSON, is in hf_json_file.h, so that only the files that read one parse the
// JSON library's header.
//
// Failures: a file that does not open is a runtime error "Cannot open <kind>: <path>";
// a file with no entry is "tiktoken file loaded but vocab is empty.", "tokenizer.json
// loaded but vocab is empty." or "vocab.txt is empty: <path>". A rank that is not a
// number throws std::stoi's errors; a JSON syntax error is "JSON parse error: <the
// library's message>". Paths and quoted bytes in messages are made printable
// (file_bytes.h).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/bpe/bpe_vocabulary.h"
#include "tokenizer/wordpiece/wordpiece_pipeline.h"
#include "tokenizer/wordpiece/wordpiece_vocabulary.h"

namespace vellum {

// A tiktoken rank file: one "<base64 token> <rank>" line per token, split at LF only; a
// used line is non-empty and holds a space, and splits at its last space. The rank is
// the token's id and its merge rank.
BpeVocabulary load_tiktoken_file(const std::string& path);

// The tables of a rank-file vocabulary from its tokens in file order; of a repeated
// token or rank, the last entry wins, as in a rank file.
struct RankedToken {
    std::string_view bytes;
    int32_t rank;
};
BpeVocabulary rank_vocabulary(const std::vector<RankedToken>& tokens);

// The same file's used lines decoded, in file order, before any table is built (what
// load_tiktoken_file builds its tables from). `tokens` point into `*bytes`, which stays
// where it is when the value moves, and which holds kPadding zero bytes after the last
// token, so that a token's words can be read whole.
struct RankFileTokens {
    static constexpr std::size_t kPadding = 16;
    std::unique_ptr<std::string> bytes;
    std::vector<RankedToken> tokens;
};
RankFileTokens read_tiktoken_file(const std::string& path);

// Lenient RFC 4648 base64: padding optional, decoding stops at the first byte outside
// the alphabet, and pending bits short of a byte are dropped. Appends to `out`.
void base64_decode(std::string_view in, std::string& out);

// A WordPiece vocab.txt: line i (split at LF only) is the token with id i; an empty line
// uses up its id.
WordPieceVocabulary load_vocab_txt(const std::string& path);

// A WordPiece tokenizer.json: a model of type WordPiece (its vocab, unk_token,
// continuing_subword_prefix and max_input_chars_per_word), a BertNormalizer or none, a
// BertPreTokenizer, a BertProcessing or TemplateProcessing post-processor or none, a
// WordPiece decoder or none, and added tokens matched in the text as written. Anything
// else declared, truncation and padding included, is a std::invalid_argument that names
// it; so is a member of the wrong kind or an id outside 0 to 2^31-1.
struct WordPieceHfJson {
    WordPieceVocabulary vocabulary;
    WordPiecePipelineSettings settings;
};
WordPieceHfJson load_wordpiece_hf_json(const std::string& path);

}  // namespace vellum
