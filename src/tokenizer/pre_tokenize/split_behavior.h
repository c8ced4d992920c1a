#pragma once
// How a pre-tokeniser's matches become pieces, as HuggingFace tokenizers'
// SplitDelimiterBehavior has it. The input is the consecutive spans of one piece, each a
// match or not, covering it in order (adjacent matches are separate spans); the output
// is the sub-pieces kept:
//
//   removed               the spans that are not matches;
//   isolated              every span;
//   merged_with_previous  a match joins the span before it, when that is not a match;
//   merged_with_next      a match joins the span after it, when that is not a match;
//   contiguous            adjacent matches join into one.

#include <cstdint>
#include <vector>

#include "tokenizer/pipeline/pre_tokenized.h"
#include "tokenizer/pre_tokenize/pre_tokenizers.h"

namespace vellum {

struct MatchSpan {
    uint32_t start = 0;
    uint32_t end = 0;
    bool match = false;
};

template <class Emit>
void cut_by_behavior(const std::vector<MatchSpan>& spans, SplitBehavior behavior, bool invert, Emit&& emit) {
    std::vector<SubPiece> out;
    out.reserve(spans.size());
    bool previous = false;
    switch (behavior) {
        case SplitBehavior::isolated:
            for (const MatchSpan& s : spans) emit(SubPiece{s.start, s.end});
            return;
        case SplitBehavior::removed:
            for (const MatchSpan& s : spans) {
                if (s.match == invert) emit(SubPiece{s.start, s.end});
            }
            return;
        case SplitBehavior::contiguous:
            for (const MatchSpan& s : spans) {
                const bool match = s.match != invert;
                if (match == previous && !out.empty()) {
                    out.back().end = s.end;
                } else {
                    out.push_back({s.start, s.end});
                }
                previous = match;
            }
            break;
        case SplitBehavior::merged_with_previous:
            for (const MatchSpan& s : spans) {
                const bool match = s.match != invert;
                if (match && !previous && !out.empty()) {
                    out.back().end = s.end;
                } else {
                    out.push_back({s.start, s.end});
                }
                previous = match;
            }
            break;
        case SplitBehavior::merged_with_next:
            for (std::size_t k = spans.size(); k-- > 0;) {
                const MatchSpan& s = spans[k];
                const bool match = s.match != invert;
                if (match && !previous && !out.empty()) {
                    out.back().start = s.start;
                } else {
                    out.push_back({s.start, s.end});
                }
                previous = match;
            }
            for (std::size_t k = out.size(); k-- > 0;) emit(out[k]);
            return;
    }
    for (const SubPiece& piece : out) emit(piece);
}

}  // namespace vellum
