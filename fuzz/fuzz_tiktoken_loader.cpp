// BPETokenizer::from_tiktoken_file on random file contents. The load must succeed or
// fail exactly as the reference parser says, with the documented exception and message;
// a loaded tokenizer must hold the reference's id -> token table and encode the start of
// its own file as the reference rank-file merging does.

#include <cstring>

#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

using namespace vellum::fuzz;

namespace {

std::string failure(const std::exception& e, const char* kind) { return std::string(kind) + " " + e.what(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static MemFile file("fuzz.tiktoken");
    const std::string_view contents = as_text(data, size);
    file.write(contents);
    const TiktokenParse expected = reference_parse_tiktoken(contents);

    std::string error;
    try {
        const vellum::BPETokenizer tokenizer = vellum::BPETokenizer::from_tiktoken_file(file.path());
        check(tokenizer.is_loaded(), "a returned tokenizer is loaded", contents);

        std::size_t checked = 0;
        for (const auto& [id, token] : expected.tables.id_to_token) {
            if (++checked > 256) break;
            const std::string decoded = tokenizer.decode({id});
            check(decoded == token, "decode([id]) is the id's token", contents, decoded, token);
        }
        for (const int32_t id : {-1, 0, 1, 255, 256, 100000, INT32_MIN, INT32_MAX}) {
            const auto found = expected.tables.id_to_token.find(id);
            const std::string want = found == expected.tables.id_to_token.end() ? "" : found->second;
            const std::string decoded = tokenizer.decode({id});
            check(decoded == want, "decode of an edge id", contents, decoded, want);
        }

        const std::string text(contents.substr(0, 256));
        const std::vector<int32_t> ids = tokenizer.encode(text);
        const std::vector<int32_t> want = reference_encode(
            text, [&](const std::string& word) { return reference_rank_file_word(expected.tables, word); });
        check(ids == want, "encode equals the reference", contents, ids_text(ids), ids_text(want));
        check(tokenizer.count(text) == ids.size(), "count == encode().size()", contents);
        (void)tokenizer.decode(ids);
    } catch (const std::invalid_argument& e) {
        error = failure(e, "invalid_argument");
    } catch (const std::out_of_range& e) {
        error = failure(e, "out_of_range");
    } catch (const std::runtime_error& e) {
        check(std::strcmp(e.what(), "tiktoken file loaded but vocab is empty.") == 0,
              "the empty-vocabulary message", contents, e.what());
        error = "empty";
    }
    check(error == expected.error.value_or(""), "fails exactly when the reference fails", contents, error,
          expected.error.value_or("(loads)"));
    return 0;
}
