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
// SentencePieceStep::trace gives the same text with its origin kept by stretches (a
// kept run, a replaced stretch, an inserted "▁") instead of a range per byte: what a
// .model file's pipeline uses when this step is its only stage. Traced::Cursor maps the
// text's byte ranges back to the original exactly as NormalizedString::original_range
// would after apply(), for ranges asked in increasing order.
//
// Both are built once and only read; the charsmap is shared between copies.

#include <cstdint>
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
    // One stretch of a normalised text: bytes [out_begin, next out_begin) of it came from
    // the original bytes [start, end); `kept` when they are those very bytes; `spaces`
    // when they are spaces, each written as "▁"; start == end for an inserted "▁".
    struct Segment {
        uint32_t out_begin;
        uint32_t start;
        uint32_t end;
        bool kept;
        bool spaces;
    };

    struct Traced {
        std::string text;
        std::vector<Segment> segments;  // in order, each with at least one byte
        std::size_t original_size = 0;

        // Ranges asked with non-decreasing start and end; each call walks forward only.
        class Cursor {
        public:
            explicit Cursor(const Traced& traced) noexcept : traced_(traced) {}
            // The original range of the text's bytes [start, end), start < end.
            Alignment range(std::size_t start, std::size_t end) noexcept {
                return {static_cast<uint32_t>(origin(first_, start, false)), static_cast<uint32_t>(origin(last_, end - 1, true))};
            }

        private:
            // What apply()'s Rewrite gives byte `at` of the text (its start, or with `end`
            // its end), from segment k on: a kept byte its own place, a byte of an escaped
            // space (3 bytes) the space's place, a replaced stretch
            // the range it replaced, an inserted "▁" the range of the original byte it
            // stands before (an empty range at the end after the last one).
            std::size_t origin(std::size_t& k, std::size_t at, bool end) const noexcept {
                const Segment* segments = traced_.segments.data();
                const std::size_t count = traced_.segments.size();
                while (k + 1 < count && segments[k + 1].out_begin <= at) ++k;
                const Segment& segment = segments[k];
                if (segment.kept) return segment.start + (at - segment.out_begin) + (end ? 1 : 0);
                if (segment.spaces) return segment.start + (at - segment.out_begin) / 3 + (end ? 1 : 0);
                if (segment.start != segment.end) return end ? segment.end : segment.start;
                if (segment.start >= traced_.original_size) return traced_.original_size;
                return segment.start + (end ? 1 : 0);
            }
            const Traced& traced_;
            std::size_t first_ = 0;  // the segment of the last start asked
            std::size_t last_ = 0;   // the segment of the last end asked
        };
    };

    SentencePieceStep(std::shared_ptr<const PrecompiledCharsmap> charsmap, SentencePieceNormalizerOptions options,
                      const std::vector<std::string>& user_defined);

    void apply(NormalizedString& text) const;
    // The same on a plain string (the denormaliser of decoding uses it).
    std::string apply_to(std::string_view text) const;
    // The same as apply() on a text of its own, traced by stretches (above). A text of
    // 4 GiB or more is refused (std::invalid_argument), as NormalizedString refuses it.
    Traced trace(std::string_view text) const;

private:
    void run(std::string_view text, std::string& out, std::vector<Segment>& segments) const;

    std::shared_ptr<const PrecompiledCharsmap> charsmap_;
    SentencePieceNormalizerOptions options_;
    std::shared_ptr<const PieceTrie> user_defined_;  // null without user-defined pieces
};

}  // namespace vellum
