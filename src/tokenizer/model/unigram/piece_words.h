#pragma once
// What the two SentencePiece-style models (Unigram, SentencePiece BPE) share:
//
//   PieceVocabulary  the pieces (id = index) and the string -> id table the model's
//                    token_to_id answers; the model decides which id a repeated string
//                    keeps.
//   PieceWordCache        one call's cut of each short word: tokens with ranges relative to
//                    the word, plus a per-word value of the model's choosing. A word is
//                    looked up by its bytes; entries are only added.
//   thread_words     a thread's cache of a model's words, kept from call to call: a
//                    word's cut depends on the model alone. Each model has a serial
//                    number (next_model_serial); a thread keeps the caches of the few
//                    models it used last, each bounded by PieceWordCache's limits.
//                    A reference stays its model's only while no other model's is taken
//                    on the thread: sessions take theirs for one call and do not nest.
//   for_each_spaced_word    the words of a normalised text: a word starts at a "▁" (U+2581)
//                    that follows another character, so it holds one run of "▁" and what
//                    follows up to the next run. When no piece holds a "▁" after another
//                    character, no piece crosses a word's start, and a model whose cut of
//                    a text is decided by pieces alone cuts each word on its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/flat_map.h"
#include "tokenizer/model/model_token.h"
#include "tokenizer/model/unigram/unigram_piece.h"

namespace vellum {

inline constexpr std::string_view kWordSpace = "\xE2\x96\x81";  // U+2581

// A number no other model of this process has.
uint64_t next_model_serial() noexcept;

// The calling thread's `Words` for the model of `serial`, as it was left by the last
// call on this thread, or a fresh one.
template <class Words>
Words& thread_words(uint64_t serial) {
    constexpr std::size_t kModels = 4;
    struct Slot {
        uint64_t serial = 0;
        Words words;
    };
    thread_local Slot slots[kModels];
    thread_local std::size_t next = 0;
    for (Slot& slot : slots) {
        if (slot.serial == serial) return slot.words;
    }
    Slot& slot = slots[next];
    next = (next + 1) % kModels;
    slot.serial = serial;
    slot.words = Words();
    return slot.words;
}

// Whether `piece` holds a "▁" that follows another character.
bool holds_inner_space(std::string_view piece) noexcept;

// Calls visit(start, end) for each word of `text`, in order; the words cover the text.
template <class Visit>
void for_each_spaced_word(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = text.find(kWordSpace, pos);
        if (found == std::string_view::npos) break;
        std::size_t after = found + kWordSpace.size();
        if (found > start) {
            visit(start, found);
            start = found;
        }
        while (text.substr(after, kWordSpace.size()) == kWordSpace) after += kWordSpace.size();
        pos = after;
    }
    if (start < text.size()) visit(start, text.size());
}

class PieceVocabulary {
public:
    PieceVocabulary() = default;
    explicit PieceVocabulary(std::vector<UnigramPiece> pieces) : pieces_(std::move(pieces)) {}

    std::optional<int32_t> token_to_id(std::string_view token) const;
    const std::string* id_to_token(int32_t id) const;
    std::size_t vocab_size() const noexcept { return pieces_.size(); }
    template <class Visit>
    void for_each_token(Visit&& visit) const {
        for (const auto& [token, id] : ids_) visit(std::string_view(token), id);
    }
    const std::vector<UnigramPiece>& pieces() const noexcept { return pieces_; }

protected:
    std::vector<UnigramPiece> pieces_;
    std::unordered_map<std::string, int32_t> ids_;  // what token_to_id answers
};

template <class Extra>
class PieceWordCache {
public:
    // Words up to this many bytes are kept; longer ones are rare and cut once anyway.
    static constexpr std::size_t kLongestWord = 64;
    static constexpr std::size_t kMostWords = std::size_t{1} << 16;

    struct Entry {
        uint32_t first;  // into tokens()
        uint32_t count;
        Extra extra;
    };

    const Entry* find(std::string_view word) const {
        const int32_t* found = words_.find(word);
        return found == nullptr ? nullptr : &entries_[static_cast<std::size_t>(*found)];
    }
    // Keeps the tokens out[from, end) as the cut of `word`, while there is room; false
    // when there is none.
    bool add(std::string_view word, const std::vector<ModelToken>& out, std::size_t from, Extra extra) {
        if (words_.size() >= kMostWords) return false;
        words_.assign(word, static_cast<int32_t>(entries_.size()));
        entries_.push_back(Entry{static_cast<uint32_t>(tokens_.size()), static_cast<uint32_t>(out.size() - from),
                                 std::move(extra)});
        tokens_.insert(tokens_.end(), out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
        return true;
    }
    const ModelToken* tokens(const Entry& entry) const noexcept { return tokens_.data() + entry.first; }
    // Appends the entry's tokens with their ranges moved by `shift`.
    void emit(const Entry& entry, uint32_t shift, std::vector<ModelToken>& out) const {
        const ModelToken* first = tokens_.data() + entry.first;
        for (uint32_t i = 0; i < entry.count; ++i) {
            out.push_back({first[i].id, first[i].start + shift, first[i].end + shift});
        }
    }

private:
    ByteStringMap words_;  // word -> index into entries_
    std::vector<Entry> entries_;
    std::vector<ModelToken> tokens_;
};

}  // namespace vellum
