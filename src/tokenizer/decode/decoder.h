#pragma once
// Decoder: what turns a list of token strings back into text, as HuggingFace
// tokenizers' decoders do (the seam: decoder_seam.h), one alternative per kind; a
// Sequence runs its decoders in turn over the list.
//
//   ByteLevel    every token whose characters are all in the byte-level alphabet
//                becomes its bytes, any other stays as written; all are joined into one.
//                The bytes need not be UTF-8: the caller's lossy reading gives the
//                peer's U+FFFD for each maximal invalid sequence.
//   Metaspace    the replacement character becomes a space; in the first token it is
//                dropped instead, unless prepend_scheme is "never".
//   ByteFallback runs of <0xNN> tokens become their bytes when those are UTF-8, else
//                one U+FFFD per token.
//   Fuse         all tokens joined into one.
//   Strip        up to `start` leading and `stop` trailing `content` characters cut off
//                each token.
//   Replace      each match of the pattern (a literal or an Oniguruma regex) in each
//                token replaced by `content`.
//   WordPiece    a token after the first loses `prefix`, or else gets a space before it;
//                with cleanup, " ." " ?" " !" " ," " ' " " n't" " 'm" " do not" " 's"
//                " 've" " 're" are tidied as the peer tidies them.
//   BPEDecoder   `suffix` becomes a space in every token but the last, where it goes.
//   CTC          repeats of a token collapse, `pad_token` goes, and with cleanup the
//                WordPiece tidying runs and `word_delimiter_token` becomes a space;
//                empty tokens go.
//
// Built once from the reader's values (loaders/tokenizer_json_decode.h); only read after.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tokenizer/decode/sentencepiece_decoder.h"
#include "tokenizer/split/regex_split.h"

namespace vellum {

struct ByteLevelDecoder {
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct MetaspaceDecoder {
    std::string replacement = "\xE2\x96\x81";  // U+2581, one character as UTF-8
    bool prepend = true;                       // prepend_scheme is "first" or "always"
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct ByteFallbackDecoder {
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct FuseDecoder {
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct StripDecoder {
    std::string content = " ";  // one character as UTF-8
    std::size_t start = 0;
    std::size_t stop = 0;
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct ReplaceDecoder {
    std::string literal;                // the pattern when `regex` is null
    std::shared_ptr<const RegexSplit> regex;
    std::string content;
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct WordPieceDecoder {
    std::string prefix = "##";
    bool cleanup = true;
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct BpeDecoder {
    std::string suffix = "</w>";
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct CtcDecoder {
    std::string pad_token = "<pad>";
    std::string word_delimiter_token = "|";
    bool cleanup = true;
    void decode_chain(std::vector<std::string>& tokens) const;
};

struct SequenceDecoder;

using Decoder = std::variant<ByteLevelDecoder, MetaspaceDecoder, ByteFallbackDecoder, FuseDecoder, StripDecoder,
                             ReplaceDecoder, WordPieceDecoder, BpeDecoder, CtcDecoder, SequenceDecoder,
                             SentencePieceDecoder>;

struct SequenceDecoder {
    std::vector<Decoder> decoders;
    void decode_chain(std::vector<std::string>& tokens) const;
};

inline void decode_chain(const Decoder& decoder, std::vector<std::string>& tokens) {
    std::visit([&](const auto& d) { d.decode_chain(tokens); }, decoder);
}

// The tokens decoded and joined.
std::string decode_tokens(const Decoder& decoder, std::vector<std::string> tokens);

// The peer's WordPiece tidying of one string.
std::string wordpiece_cleanup(std::string_view text);

}  // namespace vellum
