#pragma once
// The regular expressions of tokenizer.json files mean what HuggingFace tokenizers'
// engine, Oniguruma with its default (Ruby) syntax, reads in them. from_oniguruma
// respells such an expression in the syntax tiktoken's engine reads (split/patterns.h),
// with the same matches, where the two readings differ in constructs that split
// patterns use:
//
//   X{n,m}+, X{n}+, X{n,}+   a bounded repeat followed by +: Oniguruma repeats the
//                            bounded repeat again (it is not possessive), so this is
//                            (?:X{n,m})+; for a single-character X with n <= 1 it is X+
//                            (or X* for n == 0), which matches the same.
//   X{,m}                    Oniguruma's X{0,m} (elsewhere the braces are literal).
//   $                        end of a line (before any LF, or at the end): (?m:$); kept
//                            as it is after a possessive \s++ or \s*+, which can only
//                            stop at the end of the text or before a non-space.
//   ^                        start of a line: (?m:^).
//   \uHHHH                   the code point HHHH: \x{HHHH}.
//
// Escapes, character classes (Oniguruma's may nest) and \Q...\E are copied unchanged.
// Everything else is taken to mean the same in both. A repeat count beyond Oniguruma's
// largest (100000) throws std::invalid_argument, as it fails to compile there.

#include <string>
#include <string_view>

namespace vellum {

std::string from_oniguruma(std::string_view regex);

}  // namespace vellum
