#include "tokenizer/split/pipeline_split.h"

namespace vellum {

void RegexStage::split(std::string_view text, PieceSink sink) const {
    regex.for_each_span(text, [&](std::string_view piece, bool matched) {
        if (keep_matches || !matched) sink(piece);
    });
}

void PipelineSplit::run(std::size_t stage, std::string_view text, PieceSink last) const {
    if (stage == stages_.size()) {
        last(text);
        return;
    }
    auto next = [&](std::string_view piece) { run(stage + 1, piece, last); };
    std::visit([&](const auto& current) { current.split(text, PieceSink(next)); }, stages_[stage]);
}

}  // namespace vellum
