#pragma once
// Whole-file reading for the vocabulary loaders, and the line split their formats share.

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Calls visit(line) for each line of `text`, split at LF only (a CR stays in its line).
// An LF that ends the text ends the last line and starts no further one.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        visit(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

// Reads the tokenizer.json at `path` and returns parse(its contents). A file that does
// not open is "Cannot open tokenizer.json: <path>"; any exception of the parse is
// "JSON parse error: <its message>", the message made printable, since the library
// quotes the bytes where parsing stopped, which need not be text. The contents are freed
// before the result is returned.
template <class Parse>
auto parse_tokenizer_json(const std::string& path, Parse&& parse) {
    std::string contents;
    if (!read_file(path, contents)) throw std::runtime_error("Cannot open tokenizer.json: " + text_for_message(path));
    try {
        return parse(std::move(contents));
    } catch (const std::exception& e) {
        throw std::runtime_error("JSON parse error: " + text_for_message(e.what()));
    }
}

}  // namespace vellum
