// Compressor compress and decompress on random texts: both must equal the reference
// rewriting; compress output is trimmed, holds no tab, CR, double space or double line
// feed, and both outputs are valid UTF-8 whenever the input is.

#include "compressor/compressor.h"
#include "fuzz_support.h"

using namespace vellum::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const vellum::Compressor compressor;
    const std::string text(as_text(data, size));

    const std::string compressed = compressor.compress(text);
    const std::string expected_compression = reference_compress(text);
    check(compressed == expected_compression, "compress equals the reference", text, compressed, expected_compression);
    if (!compressed.empty()) {
        check(std::string_view(" \t\n\r").find(compressed.front()) == std::string_view::npos &&
                  std::string_view(" \t\n\r").find(compressed.back()) == std::string_view::npos,
              "compress output is trimmed", text, compressed);
    }
    check(compressed.find_first_of("\t\r") == std::string::npos && compressed.find("  ") == std::string::npos &&
              compressed.find("\n\n") == std::string::npos,
          "compress output holds no tab, CR, double space or double LF", text, compressed);

    const std::string expanded = compressor.decompress(text);
    const std::string expected_expansion = reference_decompress(text);
    check(expanded == expected_expansion, "decompress equals the reference", text, expanded, expected_expansion);

    if (is_valid_utf8(text)) {
        check(is_valid_utf8(compressed), "compress keeps UTF-8 valid", text, compressed);
        check(is_valid_utf8(expanded), "decompress keeps UTF-8 valid", text, expanded);
    }
    return 0;
}
