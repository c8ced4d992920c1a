#pragma once
// The two normaliser steps built on a precompiled charsmap (normalize/precompiled.h),
// each an alternative of the normaliser family (text_normalizer.h):
//
//   PrecompiledStep   a tokenizer.json "Precompiled" normaliser, as HuggingFace applies
//                     it: per extended grapheme cluster of under 6 bytes, the shortest
//                     rule matching its start replaces the whole cluster; other clusters,
//                     and clusters without a rule, go character by character. The new
//                     characters take the alignment HuggingFace gives them (the i-th
//                     new character the i-th old one's; extra ones the last one's;
//                     the old ones left over are dropped).
//   SentencePieceStep a .model file's normaliser, as SentencePiece applies it: the
//                     user-defined pieces kept as written, then the longest rule or one
//                     character (an invalid byte becomes U+FFFD) at a time; leading,
//                     trailing and repeated spaces removed (remove_extra_whitespaces);
//                     "▁" (U+2581) put before the text, or after it with
//                     treat_whitespace_as_suffix (add_dummy_prefix); spaces written as
//                     "▁" (escape_whitespaces). Each step's output takes the range of
//                     the bytes it consumed.
//
// Both are built once and only read; the charsmap is shared between copies.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/model/unigram/piece_trie.h"
#include "tokenizer/normalize/precompiled.h"
#include "tokenizer/pipeline/normalized_string.h"

namespace vellum {

struct PrecompiledStep {
    std::shared_ptr<const PrecompiledCharsmap> charsmap;
    void apply(NormalizedString& text) const;
};

struct SentencePieceNormalizerOptions {
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    bool escape_whitespaces = true;
    bool treat_whitespace_as_suffix = false;
};

class SentencePieceStep {
public:
    SentencePieceStep(std::shared_ptr<const PrecompiledCharsmap> charsmap, SentencePieceNormalizerOptions options,
                      const std::vector<std::string>& user_defined);

    void apply(NormalizedString& text) const;
    // The same on a plain string (the denormaliser of decoding uses it).
    std::string apply_to(std::string_view text) const;

private:
    // One piece of the output: bytes [out_begin, next out_begin) of the output came from
    // the input bytes [start, end); `kept` when they are those very bytes.
    struct Segment {
        std::size_t out_begin;
        std::size_t start;
        std::size_t end;
        bool kept;
    };
    void run(std::string_view text, std::string& out, std::vector<Segment>& segments) const;

    std::shared_ptr<const PrecompiledCharsmap> charsmap_;
    SentencePieceNormalizerOptions options_;
    std::shared_ptr<const PieceTrie> user_defined_;  // null without user-defined pieces
};

}  // namespace vellum
