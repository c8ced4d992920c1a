#pragma once
// WordLevelModel: one pre-token, one token, as HuggingFace tokenizers' WordLevel model
// gives it (the model seam: model_token.h): the piece's own id, else the unknown
// token's, over the whole piece (nothing when the vocabulary lacks it, where the peer
// fails the call).
//
// Built once from the plain WordLevelModelConfig; only read after.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/model/model_token.h"
#include "tokenizer/model/token_table.h"

namespace vellum {

struct WordLevelModelConfig {
    std::vector<std::pair<std::string, int32_t>> vocab;
    std::string unk_token = "<unk>";
};

class WordLevelModel : public TokenTableModel {
public:
    explicit WordLevelModel(const WordLevelModelConfig& config) : TokenTableModel(config.vocab), unk_token_(config.unk_token) {
        if (const int32_t* id = tokens_.find(unk_token_)) unk_id_ = *id;
    }

    using Session = StatelessSession<WordLevelModel>;
    Session session() const { return Session{*this}; }

    void tokenize(std::string_view piece, std::vector<ModelToken>& out) const {
        const auto end = static_cast<uint32_t>(piece.size());
        if (const int32_t* id = tokens_.find(piece)) {
            out.push_back({*id, 0, end});
        } else if (unk_id_) {
            out.push_back({*unk_id_, 0, end});
        }
    }

    const std::string& unk_token() const noexcept { return unk_token_; }

private:
    std::string unk_token_;
    std::optional<int32_t> unk_id_;
};

}  // namespace vellum
