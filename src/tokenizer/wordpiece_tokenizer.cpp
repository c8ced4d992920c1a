#include "tokenizer.h"

namespace vellum {

WordPieceTokenizer::WordPieceTokenizer(const std::string& vocab_txt_path) { load_vocab(vocab_txt_path); }

void WordPieceTokenizer::load_vocab(const std::string&) {}

std::vector<int32_t> WordPieceTokenizer::encode(const std::string&) const { return {}; }

std::string WordPieceTokenizer::decode(const std::vector<int32_t>&) const { return {}; }

std::size_t WordPieceTokenizer::count(const std::string&) const { return 0; }

}  // namespace vellum
