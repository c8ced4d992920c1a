// WordPieceTokenizer construction on random vocab.txt contents. It must fail, with the
// documented message, exactly when the file has no non-empty line; a loaded tokenizer
// must decode every id as the reference does and encode the start of its own file as
// the reference cutting does.

#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

using namespace vellum::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static MemFile file("fuzz-vocab.txt");
    const std::string_view contents = as_text(data, size);
    file.write(contents);
    const ReferenceWordPiece expected = reference_parse_vocab_txt(contents);

    try {
        const vellum::WordPieceTokenizer tokenizer(file.path());
        check(!expected.vocab.empty(), "loads only a file with a non-empty line", contents);

        for (int32_t id = -1; id < 300; ++id) {
            const std::string decoded = tokenizer.decode({id});
            const std::string want = reference_wordpiece_decode(expected, {id});
            check(decoded == want, "decode([id])", contents, decoded, want);
        }
        const std::string text(contents.substr(0, 512));
        const std::vector<int32_t> ids = tokenizer.encode(text);
        const std::vector<int32_t> want = reference_wordpiece_encode(expected, text);
        check(ids == want, "encode equals the reference", contents, ids_text(ids), ids_text(want));
        check(tokenizer.count(text) == ids.size(), "count == encode().size()", contents);
        const std::string decoded = tokenizer.decode(ids);
        const std::string want_decoded = reference_wordpiece_decode(expected, ids);
        check(decoded == want_decoded, "decode(encode(t))", contents, decoded, want_decoded);
    } catch (const std::runtime_error& e) {
        const std::string message = "vocab.txt is empty: " + file.path();
        check(expected.vocab.empty() && e.what() == message, "fails only as empty, with the path", contents,
              e.what(), message);
    }
    return 0;
}
