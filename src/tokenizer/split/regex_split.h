#pragma once
// RegexSplit: a splitter (splitter.h) that cuts text at the matches of a regular
// expression, run by PCRE2 with the meaning tiktoken's engine gives it: alternatives
// leftmost-first, look-ahead, inline flags such as (?i:...), possessive quantifiers,
// Unicode properties \p{...}, \s and \S as Unicode White_Space (spelled as that
// property, so that the meaning does not rest on how a PCRE2 release defines \s), and $
// at the end of the text only.
//
// Matches are searched left to right. Text between two matches, or after the last one,
// is a piece of its own, so the pieces cover the text exactly. An empty match yields no
// piece; the search then resumes one character later. Invalid UTF-8 never fails a
// match: such bytes fall between matches.
//
// The expression is compiled (with JIT where the platform has it) once, when built; a
// RegexSplit is a value whose copies share the compiled code. Matching keeps its state
// per call, so one RegexSplit may split in several threads at once.
//
// Failures: an expression that does not compile throws std::invalid_argument with
// PCRE2's message and the offset. A match that exceeds the match or depth limit, or
// fails in any other way, throws std::runtime_error.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vellum {

class RegexSplit {
public:
    explicit RegexSplit(std::string_view regex);

    template <class Visit>
    void for_each_piece(std::string_view text, Visit&& visit) const {
        for_each_span(text, [&](std::string_view piece, bool) { visit(piece); });
    }

    // The same pieces, each with whether it is a match (true) or text between matches.
    template <class Visit>
    void for_each_span(std::string_view text, Visit&& visit) const {
        Matcher matcher(*this, text);
        std::size_t pos = 0;  // end of what has been handed out
        std::size_t search = 0;
        Span match;
        while (search <= text.size() && matcher.next(search, match)) {
            if (match.start > pos) visit(text.substr(pos, match.start - pos), false);
            if (match.end > match.start) {
                visit(text.substr(match.start, match.end - match.start), true);
                pos = search = match.end;
            } else {
                pos = match.start;
                search = match.start + step_at(text, match.start);
            }
        }
        if (pos < text.size()) visit(text.substr(pos), false);
    }

private:
    struct Span {
        std::size_t start = 0;
        std::size_t end = 0;
    };
    struct Code;

    // One call's matching state over one text.
    class Matcher {
    public:
        Matcher(const RegexSplit& split, std::string_view text);
        ~Matcher();
        Matcher(const Matcher&) = delete;
        Matcher& operator=(const Matcher&) = delete;
        // The first match at or after `from`; false when there is none.
        bool next(std::size_t from, Span& match);

    private:
        const Code& code_;
        std::string_view text_;
        void* match_data_;
    };

    // Bytes of the character at `pos` (1 past the end, or for an invalid byte).
    static std::size_t step_at(std::string_view text, std::size_t pos) noexcept;

    std::shared_ptr<const Code> code_;
};

// `regex` with \s and \S, outside and inside classes, spelled as the White_Space
// property, respecting escapes, classes and \Q...\E quoting.
std::string with_white_space_classes(std::string_view regex);

}  // namespace vellum
