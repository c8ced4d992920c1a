#include "tokenizer/split/pipeline_split.h"

namespace vellum {

namespace {

class RegexStage final : public PipelineStage {
public:
    RegexStage(RegexSplit regex, bool keep_matches) : regex_(std::move(regex)), keep_matches_(keep_matches) {}

    void split(std::string_view text, PieceSink sink) const override {
        regex_.for_each_span(text, [&](std::string_view piece, bool matched) {
            if (keep_matches_ || !matched) sink(piece);
        });
    }

private:
    RegexSplit regex_;
    bool keep_matches_;
};

}  // namespace

void PipelineSplit::run(std::size_t stage, std::string_view text, PieceSink last) const {
    if (stage == stages_.size()) {
        last(text);
        return;
    }
    auto next = [&](std::string_view piece) { run(stage + 1, piece, last); };
    stages_[stage]->split(text, PieceSink(next));
}

std::shared_ptr<const PipelineStage> regex_stage(RegexSplit regex, bool keep_matches) {
    return std::make_shared<RegexStage>(std::move(regex), keep_matches);
}

}  // namespace vellum
