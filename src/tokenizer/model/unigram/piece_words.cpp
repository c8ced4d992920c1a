#include "tokenizer/model/unigram/piece_words.h"

#include <atomic>

namespace vellum {

uint64_t next_model_serial() noexcept {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool holds_inner_space(std::string_view piece) noexcept {
    for (std::size_t at = piece.find(kWordSpace, 1); at != std::string_view::npos; at = piece.find(kWordSpace, at + 1)) {
        if (at < kWordSpace.size() || piece.substr(at - kWordSpace.size(), kWordSpace.size()) != kWordSpace) return true;
    }
    return false;
}

std::optional<int32_t> PieceVocabulary::token_to_id(std::string_view token) const {
    const auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

const std::string* PieceVocabulary::id_to_token(int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return nullptr;
    return &pieces_[id].piece;
}

}  // namespace vellum
