#pragma once
// Whole-file reading for the vocabulary loaders.

#include <string>

namespace vellum {

// Reads the file at `path` into `contents`. Returns false when it cannot be opened; a
// path holding a NUL byte names no file and is never cut short at the NUL. A read error
// part-way ends the contents there, as the end of the file would.
bool read_file(const std::string& path, std::string& contents);

}  // namespace vellum
