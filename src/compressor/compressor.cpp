#include "compressor.h"

#include <cstddef>
#include <string_view>

#include "phrase_finder.h"
#include "whitespace_fold.h"

namespace vellum {

namespace {

// The interior of a phrase that decompress inserted: every byte but the two framing
// spaces, which a neighbouring match may still use.
struct InsertedSpan {
    std::size_t begin;
    std::size_t end;
};

// Expanded text, with the spans (in text order) that later entries must not search.
struct ExpandedText {
    std::string text;
    std::vector<InsertedSpan> inserted;
};

// Writes `text` into `out` with every occurrence of `phrase` replaced by `replacement`,
// left to right, each search resuming after the previous occurrence. Returns false, with
// `out` unspecified, when there is no occurrence.
bool replace_every(std::string_view text, std::string_view phrase, std::string_view replacement,
                   std::string& out) {
    const PhraseFinder finder(phrase);
    std::size_t hit = finder.find(text, 0);
    if (hit == std::string_view::npos) return false;
    out.clear();
    out.reserve(text.size());
    std::size_t copied = 0;
    do {
        out.append(text, copied, hit - copied);
        out.append(replacement);
        copied = hit + phrase.size();
        hit = finder.find(text, copied);
    } while (hit != std::string_view::npos);
    out.append(text, copied);
    return true;
}

// As replace_every, but an occurrence that overlaps the interior of a span inserted by an
// earlier entry is passed over; the replacements made here are added to the spans.
bool expand_every(std::string_view text, const std::vector<InsertedSpan>& spans, std::string_view abbreviation,
                  std::string_view full_phrase, ExpandedText& out) {
    const PhraseFinder finder(abbreviation);
    std::size_t next_span = 0;    // first span that may still overlap a later occurrence
    std::size_t copied_span = 0;  // first span not yet carried into `out`
    std::size_t copied = 0;
    bool replaced = false;
    for (std::size_t hit = finder.find(text, 0); hit != std::string_view::npos;) {
        while (next_span < spans.size() && spans[next_span].end <= hit) ++next_span;
        if (next_span < spans.size() && spans[next_span].begin < hit + abbreviation.size()) {
            // Every start before the span's end overlaps the same span.
            hit = finder.find(text, spans[next_span].end);
            continue;
        }
        if (!replaced) {
            out.text.clear();
            out.text.reserve(text.size() + text.size() / 4);
            out.inserted.clear();
            out.inserted.reserve(spans.size() + 16);
            replaced = true;
        }
        const std::size_t shift = out.text.size() - copied;
        for (; copied_span < next_span; ++copied_span) {
            out.inserted.push_back({spans[copied_span].begin + shift, spans[copied_span].end + shift});
        }
        out.text.append(text, copied, hit - copied);
        out.inserted.push_back({out.text.size() + 1, out.text.size() + full_phrase.size() - 1});
        out.text.append(full_phrase);
        copied = hit + abbreviation.size();
        hit = finder.find(text, copied);
    }
    if (!replaced) return false;
    const std::size_t shift = out.text.size() - copied;
    for (; copied_span < spans.size(); ++copied_span) {
        out.inserted.push_back({spans[copied_span].begin + shift, spans[copied_span].end + shift});
    }
    out.text.append(text, copied);
    return true;
}

// Trims in place: moving the bytes costs less than faulting in the pages of a new buffer.
void trim(std::string& text) {
    constexpr std::string_view whitespace = " \t\n\r";
    const std::size_t start = text.find_first_not_of(whitespace);
    if (start == std::string::npos) {
        text.clear();
        return;
    }
    text.resize(text.find_last_not_of(whitespace) + 1);
    text.erase(0, start);
}

}  // namespace

Compressor::Compressor() {
    // Order matters: each entry searches the text left by the entries before it.
    abbrev_list = {
        {" for your information ", " FYI "},
        {" as soon as possible ", " ASAP "},
        {" by the way ", " BTW "},
        {" with respect to ", " about "},
        {" in addition to ", " plus "},
        {" in addition, ", " also, "},
        {" please note that ", " note: "},
        {" thank you for ", " thanks for "},
        {" application development ", " app dev "},
        {" the application ", " the app "},
        {" software development ", " software dev "},
        {" the requirements ", " the reqs "},
        {" the reference ", " the ref "},
        {" the information ", " the info "},
        {" the library ", " the lib "},
        {" the libraries ", " the libs "},
        {" as well as ", " and "},
        {" in order to ", " to "},
        {" make sure that ", " ensure "},
        {" in the event that ", " if "},
        {" at this point in time ", " now "},
        {" due to the fact that ", " because "},
        {" a large number of ", " many "},
    };
    expand_list.reserve(abbrev_list.size());
    for (const auto& [full_phrase, abbreviation] : abbrev_list) expand_list.emplace_back(abbreviation, full_phrase);
}

std::string Compressor::compress(const std::string& input) const {
    if (input.empty()) return {};
    std::string result = framed_and_folded(input);
    std::string scratch;
    for (const auto& [full_phrase, abbreviation] : abbrev_list) {
        if (replace_every(result, full_phrase, abbreviation, scratch)) result.swap(scratch);
    }
    trim(result);
    return result;
}

std::string Compressor::decompress(const std::string& input) const {
    if (input.empty()) return {};
    // The input is read in place until the first entry that matches.
    bool expanded = false;
    ExpandedText result;
    ExpandedText scratch;
    for (const auto& [abbreviation, full_phrase] : expand_list) {
        const std::string_view text = expanded ? std::string_view(result.text) : std::string_view(input);
        if (expand_every(text, result.inserted, abbreviation, full_phrase, scratch)) {
            std::swap(result, scratch);
            expanded = true;
        }
    }
    return expanded ? std::move(result.text) : input;
}

}  // namespace vellum
