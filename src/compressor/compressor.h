#pragma once
// Compressor: rewrites English text to cost fewer tokens, and back.
//
// compress() frames the text in spaces, folds runs of spaces and tabs into one space and
// runs of CR and LF into one LF, replaces each phrase of a fixed table by its short form
// (entries in table order, every occurrence left to right), and trims the ends.
// decompress() puts the long forms back, entry by entry; text that an entry inserts is
// not searched again by later entries of the same call.
//
// Each call is linear in the text per table entry and never changes the object.

#include <string>
#include <utility>
#include <vector>

namespace vellum {

class Compressor {
public:
    Compressor();

    std::string compress(const std::string& input) const;
    std::string decompress(const std::string& input) const;

private:
    std::vector<std::pair<std::string, std::string>> abbrev_list;  // (full phrase, abbreviation)
    std::vector<std::pair<std::string, std::string>> expand_list;  // (abbreviation, full phrase)
};

}  // namespace vellum
