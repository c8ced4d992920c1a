#pragma once
// The "post_processor" section of a tokenizer.json, read into a PostProcessor
// (post_process/post_processor.h).
//
// read_post_processor gives nullopt for null (none). It appends one entry to
// `unsupported` for each post-processor it does not know (`post_processor type "Foo"`)
// and keeps reading. A member of the wrong JSON type, a template piece that is not
// {"Sequence": {"id": "A"|"B", "type_id": n}} or {"SpecialToken": {"id": ..., "type_id": n}}
// (or the string form "$A:0", "[CLS]:0"), a special token whose ids and tokens differ in
// length or that the templates name but special_tokens lacks, and a Sequence nested
// deeper than kMaxJsonNesting are std::invalid_argument naming the member.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/post_process/post_processor.h"

namespace vellum {

std::optional<PostProcessor> read_post_processor(const nlohmann::json& node, std::vector<std::string>& unsupported);

}  // namespace vellum
