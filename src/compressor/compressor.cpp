#include "compressor.h"

namespace vellum {

Compressor::Compressor() {}

std::string Compressor::compress(const std::string& input) const { return input; }

std::string Compressor::decompress(const std::string& input) const { return input; }

}  // namespace vellum
