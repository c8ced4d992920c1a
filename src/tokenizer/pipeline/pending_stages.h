#pragma once
// Stand-ins for the post-processor and decoder families until they are written: no
// post-processor alternative and no decoder alternative exist yet, so the readers report
// any declared one as unsupported.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/decode/sentencepiece_decoder.h"
#include "tokenizer/pipeline/encoding.h"

namespace vellum {

struct NoPostProcessor {
    std::size_t added_tokens(bool) const { return 0; }
    Encoding process(Encoding first, std::optional<Encoding>, bool) const { return first; }
};
using PostProcessor = std::variant<NoPostProcessor>;

struct NoDecoder {
    void decode_chain(std::vector<std::string>&) const {}
};
using Decoder = std::variant<NoDecoder, SentencePieceDecoder>;

inline std::optional<PostProcessor> read_post_processor(const nlohmann::json& node, std::vector<std::string>& unsupported) {
    if (!node.is_null()) unsupported.push_back("post_processor " + node.value("type", std::string("?")));
    return std::nullopt;
}
inline std::optional<Decoder> read_decoder(const nlohmann::json& node, std::vector<std::string>& unsupported) {
    if (!node.is_null()) unsupported.push_back("decoder " + node.value("type", std::string("?")));
    return std::nullopt;
}

}  // namespace vellum
