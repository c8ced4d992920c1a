#pragma once
// PipelineSplit: a splitter (splitter.h) made of stages applied in turn, as a
// tokenizer.json's Sequence pre-tokenizer declares them: the pieces of one stage are
// split again by the next, and the pieces of the last stage are the result.
//
// A stage either splits at the matches of a regular expression (RegexSplit), keeping
// the matches as pieces ("isolated") or dropping them ("removed"), or splits each piece
// by a whole splitter, such as a preset. Dropped matches are the only bytes a splitter
// ever leaves out, because the file asks for it. With no stage, the text is one piece.
//
// Stages are shared, immutable values, so a PipelineSplit copies cheaply and splits in
// several threads at once. Each piece passes through a function call per stage: the
// general pipeline is for the shapes that do not reduce to one splitter.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "tokenizer/split/regex_split.h"

namespace vellum {

// A borrowed callable taking a piece: the non-template seam between the stages.
class PieceSink {
public:
    template <class F>
    PieceSink(F& f) : object_(&f), call_([](void* o, std::string_view piece) { (*static_cast<F*>(o))(piece); }) {}
    void operator()(std::string_view piece) const { call_(object_, piece); }

private:
    void* object_;
    void (*call_)(void*, std::string_view);
};

class PipelineStage {
public:
    virtual ~PipelineStage() = default;
    // Calls sink(piece) for the pieces of `text` that this stage keeps, in order.
    virtual void split(std::string_view text, PieceSink sink) const = 0;
};

class PipelineSplit {
public:
    PipelineSplit() = default;
    explicit PipelineSplit(std::vector<std::shared_ptr<const PipelineStage>> stages) : stages_(std::move(stages)) {}

    template <class Visit>
    void for_each_piece(std::string_view text, Visit&& visit) const {
        auto last = [&](std::string_view piece) { visit(piece); };
        run(0, text, PieceSink(last));
    }

private:
    void run(std::size_t stage, std::string_view text, PieceSink last) const;

    std::vector<std::shared_ptr<const PipelineStage>> stages_;
};

// A stage over a regular expression: its matches are kept as pieces, or dropped.
std::shared_ptr<const PipelineStage> regex_stage(RegexSplit regex, bool keep_matches);

}  // namespace vellum
