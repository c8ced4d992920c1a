#pragma once
// DecodeStream: decodes ids one at a time, as they arrive, into text that never stops
// inside a character.
//
// It is generic over the tokenizer: a PieceSource appends the bytes that one id adds to
// the decoded text, told whether any earlier id of the stream gave something (a
// tokenizer may write its first piece differently, WordPiece's leading space, say), and
// returns false when the id gives nothing. The stream joins those bytes through a
// Utf8Stream, so the steps and the final flush together give exactly the tokenizer's
// decode of all the ids, with invalid bytes replaced as bytes.decode("utf-8",
// "replace") replaces them.
//
// The source must give the same bytes for the same id and the same `first`, and stay
// valid as long as the stream; the stream owns nothing else. One stream is one
// sequence: it is not safe to step it from two threads at once.

#include <cstdint>
#include <functional>
#include <string>

#include "tokenizer/stream/utf8_stream.h"

namespace vellum {

using PieceSource = std::function<bool(int32_t id, bool first, std::string& out)>;

class DecodeStream {
public:
    explicit DecodeStream(PieceSource source) : source_(std::move(source)) {}

    // The text that `id` completes; empty while a character is incomplete or when the
    // id gives nothing. The reference is valid until the next call.
    const std::string& step(int32_t id) {
        text_.clear();
        piece_.clear();
        if (source_(id, first_, piece_)) {
            first_ = false;
            utf8_.push(piece_, text_);
        }
        return text_;
    }

    // The rest, with an incomplete character as U+FFFD. Later ids go on the same
    // text: only the waiting bytes are given up.
    std::string flush() {
        std::string rest;
        utf8_.finish(rest);
        return rest;
    }

    // Whether bytes of an incomplete character are waiting.
    bool pending() const noexcept { return utf8_.pending(); }
    // Whether no id has given anything yet.
    bool first() const noexcept { return first_; }

    // Once an id has given something, a step's text and the state it leaves depend only
    // on its id and the waiting bytes (waiting(), 0 when none): a step that leaves
    // nothing waiting gives the same text whenever it is taken from the same waiting
    // bytes. A caller that kept that text may give it again and call replay() instead
    // of step(), which moves the stream on as the step would.
    uint32_t waiting() const noexcept { return utf8_.waiting(); }
    void replay() noexcept { utf8_.drop_waiting(); }

private:
    PieceSource source_;
    Utf8Stream utf8_;
    bool first_ = true;
    std::string piece_;
    std::string text_;
};

}  // namespace vellum
