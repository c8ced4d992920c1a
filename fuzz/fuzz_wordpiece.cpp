// WordPieceTokenizer encode, count and decode on the fixture vocabularies: the first
// input byte picks the fixture, the rest is the text (and, read as 32-bit ids, the ids
// to decode). Results must equal the reference cutting; count must equal the length of
// encode; on the complete vocabulary decode(encode(t)) gives the words of t joined by
// single spaces.

#include "fixtures.h"

using namespace vellum::fuzz;

namespace {

const std::vector<WordPieceFixture>& fixtures() {
    static const std::vector<WordPieceFixture> all = make_wordpiece_fixtures();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const WordPieceFixture& fixture = fixtures()[data[0] % fixtures().size()];
    const std::string text(as_text(data + 1, size - 1));

    const std::vector<int32_t> ids = fixture.engine.encode(text);
    check(fixture.engine.count(text) == ids.size(), "count == encode().size()", text);
    const std::vector<int32_t> expected = reference_wordpiece_encode(fixture.reference, text);
    check(ids == expected, "encode equals the reference", text, ids_text(ids), ids_text(expected));

    const std::string decoded = fixture.engine.decode(ids);
    const std::string expected_decoded = reference_wordpiece_decode(fixture.reference, ids);
    check(decoded == expected_decoded, "decode equals the reference", text, decoded, expected_decoded);

    if (fixture.complete) {
        // A word that starts with "##" matches a continuation piece at its start, whose
        // prefix decode drops; every other word comes back whole.
        std::string joined;
        bool plain = true;
        for (const std::string& word : whitespace_words(text)) {
            plain = plain && word.compare(0, 2, "##") != 0;
            joined += (joined.empty() ? "" : " ") + word;
        }
        if (plain) check(decoded == joined, "decode(encode(t)) == words of t", text, decoded, joined);
    }

    const std::vector<int32_t> raw_ids = as_ids(text);
    const std::string raw_decoded = fixture.engine.decode(raw_ids);
    const std::string expected_raw_decoded = reference_wordpiece_decode(fixture.reference, raw_ids);
    check(raw_decoded == expected_raw_decoded, "decode of raw ids equals the reference", text, raw_decoded,
          expected_raw_decoded);
    return 0;
}
