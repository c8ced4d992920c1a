#pragma once
// The whitespace pass of compress: returns ' ' + input + ' ' with every maximal run of
// spaces and tabs replaced by one space, and then every maximal run of carriage returns
// and line feeds by one line feed. No other byte is whitespace here (form feed, vertical
// tab and non-ASCII spaces pass unchanged).
//
// Both rules run in one scan: folding spaces and tabs neither joins nor splits a run of
// line breaks, so the result equals the two replacements made in turn.

#include <string>
#include <string_view>

namespace vellum {

std::string framed_and_folded(std::string_view input);

}  // namespace vellum
