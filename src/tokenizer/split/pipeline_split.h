#pragma once
// PipelineSplit: a splitter (splitter.h) made of stages applied in turn, as a
// tokenizer.json's Sequence pre-tokenizer declares them: the pieces of one stage are
// split again by the next, and the pieces of the last stage are the result.
//
// A stage either splits at the matches of a regular expression (RegexStage), keeping
// the matches as pieces ("isolated") or dropping them ("removed"), or splits each piece
// by a preset's rules (RulesStage). Dropped matches are the only bytes a splitter ever
// leaves out, because the file asks for it. With no stage, the text is one piece.
//
// Stages are immutable values whose copies share what they compiled, so a PipelineSplit
// copies cheaply and splits in several threads at once. Each piece passes through a
// function call per stage: the general pipeline is for the shapes that do not reduce to
// one splitter.

#include <cstddef>
#include <string_view>
#include <variant>
#include <vector>

#include "tokenizer/split/ascii_rules.h"
#include "tokenizer/split/cl100k_rules.h"
#include "tokenizer/split/gpt2_rules.h"
#include "tokenizer/split/o200k_rules.h"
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

// Each stage's split(text, sink) calls sink(piece) for the pieces of `text` that it
// keeps, in order.

// A regular expression's matches are kept as pieces, or dropped.
struct RegexStage {
    RegexSplit regex;
    bool keep_matches = true;

    void split(std::string_view text, PieceSink sink) const;
};

// A preset splitter, keeping every piece.
template <class Rules>
struct RulesStage {
    Rules rules;

    void split(std::string_view text, PieceSink sink) const { rules.for_each_piece(text, sink); }
};

using PipelineStage = std::variant<RegexStage, RulesStage<AsciiRules>, RulesStage<Gpt2Rules>,
                                   RulesStage<Cl100kRules>, RulesStage<O200kRules>>;

class PipelineSplit {
public:
    PipelineSplit() = default;
    explicit PipelineSplit(std::vector<PipelineStage> stages) : stages_(std::move(stages)) {}

    template <class Visit>
    void for_each_piece(std::string_view text, Visit&& visit) const {
        auto last = [&](std::string_view piece) { visit(piece); };
        run(0, text, PieceSink(last));
    }

    const std::vector<PipelineStage>& stages() const { return stages_; }

private:
    void run(std::size_t stage, std::string_view text, PieceSink last) const;

    std::vector<PipelineStage> stages_;
};

}  // namespace vellum
