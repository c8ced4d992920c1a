// BPETokenizer encode, count and decode on the fixture vocabularies: the first input
// byte picks the fixture, the rest is the text (and, read as 32-bit ids, the ids to
// decode). Results must equal the reference merge rules; count must equal the length of
// encode; on the complete vocabularies decode(encode(t)) must give t back.

#include "fixtures.h"

using namespace vellum::fuzz;

namespace {

const std::vector<BpeFixture>& fixtures() {
    static const std::vector<BpeFixture> all = make_bpe_fixtures();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const BpeFixture& fixture = fixtures()[data[0] % fixtures().size()];
    const std::string text(as_text(data + 1, size - 1));

    if (text.size() <= 256) {
        const auto scanned = engine_pre_tokens(text);
        check(scanned == regex_pre_tokens(text), "pre-tokens equal std::regex's", text);
    }

    const std::vector<int32_t> ids = fixture.engine.encode(text);
    check(fixture.engine.count(text) == ids.size(), "count == encode().size()", text);
    const std::vector<int32_t> expected = fixture.reference_encode(text);
    check(ids == expected, "encode equals the reference", text, ids_text(ids), ids_text(expected));

    const std::string decoded = fixture.engine.decode(ids);
    const std::string expected_decoded = fixture.reference_decode(ids);
    check(decoded == expected_decoded, "decode equals the reference", text, decoded, expected_decoded);
    if (fixture.complete) check(decoded == text, "decode(encode(t)) == t", text, decoded, text);

    const std::vector<int32_t> raw_ids = as_ids(text);
    const std::string raw_decoded = fixture.engine.decode(raw_ids);
    const std::string expected_raw_decoded = fixture.reference_decode(raw_ids);
    check(raw_decoded == expected_raw_decoded, "decode of raw ids equals the reference", text, raw_decoded,
          expected_raw_decoded);
    return 0;
}
