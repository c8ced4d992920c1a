// The tokenizer.json reader of the pipeline (read_tokenizer_json) and the Tokenizer built
// from what it reads, on random documents. The input is a document, then a NUL byte and
// a text to encode. Every failure of the reader must be std::invalid_argument (ValueError
// in Python); a document it accepts must encode any text without throwing, with one
// offset per id, each inside the text, the same count as encode, and decode and a pair
// encode that do not fail.

#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tokenizer/loaders/tokenizer_json.h"
#include "tokenizer/pipeline/tokenizer.h"

using namespace vellum::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view document = input.substr(0, nul);
    const std::string_view text = nul == std::string_view::npos ? std::string_view("Hello, world! 123") : input.substr(nul + 1);
    std::optional<vellum::Tokenizer> tokenizer;
    try {
        tokenizer.emplace(vellum::read_tokenizer_json(document));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const vellum::EncodeOptions options{true, std::nullopt, std::nullopt};
    const vellum::Encoding encoding = tokenizer->encode(text, nullptr, options);
    check(encoding.offsets.size() == encoding.ids.size() && encoding.word_ids.size() == encoding.ids.size(),
          "one offset and one word per id", input);
    for (const vellum::TokenOffsets& o : encoding.offsets) {
        check(o.start <= o.end && o.end <= text.size(), "offsets inside the text", input);
    }
    check(tokenizer->count(text, nullptr, options) == encoding.ids.size(), "count equals encode", input);
    (void)tokenizer->decode(encoding.ids, true);
    (void)tokenizer->decode(encoding.ids, false);
    const std::string_view pair = text.substr(text.size() / 2);
    (void)tokenizer->encode(text, &pair, options);
    return 0;
}
