#include "tokenizer/split/patterns.h"

#include <array>

namespace vellum {

namespace {

struct Preset {
    std::string_view name;
    Splitter splitter;
};

const std::array<Preset, 5> kPresets = {{
    {"cl100k_base", Cl100kRules{}},
    {"gpt2", Gpt2Rules{}},
    {"o200k_base", O200kRules{}},
    {"p50k_base", Gpt2Rules{}},
    {"r50k_base", Gpt2Rules{}},
}};

struct Spelling {
    std::string_view regex;
    Splitter splitter;
};

// Each preset's own pat_str from tiktoken 0.14, then other spellings that split the
// same under the regex crate: tiktoken's earlier gpt2 spellings and HF's ByteLevel
// regex (greedy runs cut where possessive ones do, since each run is followed by a
// character outside its class; \s+(?!\S)|\s+ and \s++$|\s+(?!\S)|\s agree on every
// whitespace run), and the converted cl100k tokenizer.json's \p{N}{1,3} (greedy or
// possessive, a run of at most three numbers is cut at the same places, since nothing
// after it in the alternative can fail).
const std::array<Spelling, 7> kSpellings = {{
    {R"('(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s)", Gpt2Rules{}},
    {R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)",
     Cl100kRules{}},
    {R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
     O200kRules{}},
    {R"('s|'t|'re|'ve|'m|'ll|'d| ?[\p{L}]+| ?[\p{N}]+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", Gpt2Rules{}},
    {R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", Gpt2Rules{}},
    {R"('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", Gpt2Rules{}},
    {R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)",
     Cl100kRules{}},
}};

}  // namespace

std::optional<Splitter> preset_splitter(std::string_view name) {
    for (const Preset& preset : kPresets) {
        if (preset.name == name) return preset.splitter;
    }
    return std::nullopt;
}

std::string preset_names() {
    std::string names;
    for (const Preset& preset : kPresets) {
        if (!names.empty()) names += ", ";
        names += preset.name;
    }
    return names;
}

std::optional<Splitter> preset_for_regex(std::string_view regex) {
    for (const Spelling& spelling : kSpellings) {
        if (spelling.regex == regex) return spelling.splitter;
    }
    return std::nullopt;
}

}  // namespace vellum
