#pragma once
// The split rules of tiktoken's r50k_base, p50k_base and gpt2 encodings:
//
//   '(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s
//
// with the Rust regex crate's meaning: alternatives tried in order (leftmost-first),
// \s is Unicode White_Space, \p{..} the Unicode 16.0 general categories, $ the end of
// the text only. Invalid UTF-8 bytes count as punctuation (split_chars.h).
//
// Every position starts a piece, so the pieces cover the text exactly. The scan is a
// linear loop with one character of look-ahead: no recursion, no allocation. It is
// defined inline so that it compiles into the encode loop that calls it.

#include <cstddef>
#include <string_view>

#include "tokenizer/split/split_chars.h"

namespace vellum {

struct Gpt2Rules {
    template <class Visit>
    void for_each_piece(std::string_view text, Visit&& visit) const {
        split_detail::for_each_cut<&Gpt2Rules::piece_end>(text, visit);
    }

    // End of the piece that starts at `pos`; requires pos < text.size().
    static std::size_t piece_end(std::string_view text, std::size_t pos) noexcept;
};

inline std::size_t Gpt2Rules::piece_end(std::string_view text, std::size_t pos) noexcept {
    using namespace split_detail;
    const std::size_t n = text.size();
    if (text[pos] == '\'' && pos + 1 < n) {
        // Case matters here: 'S is punctuation and a letter.
        const char a = text[pos + 1];
        if (a == 's' || a == 'd' || a == 'm' || a == 't') return pos + 2;
        if (pos + 2 < n) {
            const char b = text[pos + 2];
            if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e')) return pos + 3;
        }
    }
    std::size_t start = pos;
    CharClass cls = char_at(text, pos);
    // A single ASCII space joins the letter, number or punctuation run that follows.
    if (text[pos] == ' ' && pos + 1 < n) {
        const CharClass next = char_at(text, pos + 1);
        if (!(next.bits & kWhiteSpace)) {
            start = pos + 1;
            cls = next;
        }
    }
    if (cls.bits & kLetter) return run_end<kLetter>(text, start + cls.length);
    if (cls.bits & kNumber) return run_end<kNumber>(text, start + cls.length);
    if (!(cls.bits & kWhiteSpace)) return run_end<kLetterNumberSpace, false>(text, start + cls.length);
    // \s++$ takes a run that reaches the end; otherwise \s+(?!\S) gives back the last
    // character (however many bytes it has) to what follows; a lone one is \s.
    const SpaceRun run = space_run(text, pos);
    if (run.end == n) return n;
    if (run.last_start > pos) return run.last_start;
    return run.end;
}

}  // namespace vellum
