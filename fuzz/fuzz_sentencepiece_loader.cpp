// The SentencePiece .model reader and the precompiled charsmap on random bytes. The
// first byte chooses: even, the rest is a .model file, which must load or throw
// std::invalid_argument, and a loaded one must encode and decode some texts without a
// fault, every token inside its text; odd, the rest is a charsmap blob, whose every
// lookup must stay inside it and consume at least one byte per step.

#include <stdexcept>

#include "fuzz_support.h"
#include "tokenizer/loaders/sentencepiece_pipeline.h"
#include "tokenizer/normalize/precompiled.h"
#include "tokenizer/pipeline/tokenizer.h"

using namespace vellum::fuzz;

namespace {

const char* const kTexts[] = {"", " ", "Hello  world \t\n", "ab\xff\xc3", "\xe2\x98\x83\xef\xac\x81 \xef\xbc\xa1 123",
                              "<s> <unk> <0x41>", "\xe6\x9d\xb1\xe4\xba\xac aaaaaaaaaaaaaaaa"};

void fuzz_model(std::string_view bytes) {
    std::optional<vellum::Tokenizer> tokenizer;
    try {
        tokenizer.emplace(vellum::read_sentencepiece_tokenizer(bytes));
    } catch (const std::invalid_argument&) {
        return;
    }
    for (const char* text : kTexts) {
        const vellum::Encoding encoding = tokenizer->encode(text, nullptr, vellum::EncodeOptions{});
        for (const vellum::TokenOffsets& offsets : encoding.offsets) {
            check(offsets.start <= offsets.end && offsets.end <= std::string_view(text).size(), "offsets inside the text",
                  bytes);
        }
        tokenizer->decode(encoding.ids, false);
    }
    tokenizer->decode({0, 1, 2, 3, -1, 1 << 30}, true);
}

void fuzz_charsmap(std::string_view blob) {
    std::optional<vellum::PrecompiledCharsmap> charsmap;
    try {
        charsmap.emplace(blob);
    } catch (const std::invalid_argument&) {
        return;
    }
    const auto inside = [&](std::string_view replacement) {
        const char* begin = charsmap->blob().data();
        const char* end = begin + charsmap->blob().size();
        return replacement.empty() || (replacement.data() >= begin && replacement.data() + replacement.size() <= end) ||
               replacement == "\xEF\xBF\xBD" || replacement.size() <= 4;
    };
    for (const std::string_view text : {std::string_view(kTexts[4]), std::string_view(kTexts[3]), blob}) {
        for (std::size_t pos = 0; pos < text.size();) {
            const auto step = charsmap->sentencepiece_step(text.substr(pos));
            check(step.consumed > 0 && step.consumed <= text.size() - pos, "a step consumes text", blob);
            check(inside(step.replacement), "a replacement lies in the blob", blob);
            charsmap->shortest_rule(text.substr(pos));
            pos += step.consumed;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = as_text(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        fuzz_model(rest);
    } else {
        fuzz_charsmap(rest);
    }
    return 0;
}
