#pragma once
// Whole-file reading for the vocabulary loaders.

#include <string>

namespace vellum {

// Reads the file at `path` into `contents`. Returns false when it cannot be opened; a
// path holding a NUL byte names no file and is never cut short at the NUL. A read error
// part-way ends the contents there, as the end of the file would.
bool read_file(const std::string& path, std::string& contents);

// A path, or any text from outside, as error messages show it: unchanged when it is
// UTF-8 without NUL bytes; otherwise each NUL byte, and each byte that is not part of a
// valid UTF-8 sequence, is written as \xNN. A message must be valid text to reach the
// caller at all, and a NUL would cut it short.
std::string text_for_message(const std::string& text);

}  // namespace vellum
