#pragma once
// Normalizer: the text rewriting that a tokenizer.json declares before its
// pre-tokenizer, as HuggingFace tokenizers applies it, in steps applied in order:
//
//   nfc, nfd, nfkc, nfkd   the Unicode normal forms, from utf8proc (its Unicode version,
//                          utf8proc_unicode_version(), may trail the peer's by one);
//   lowercase              the full lowercase mapping of each character on its own, as
//                          Rust's char::to_lowercase (which the peer maps with, rather
//                          than str::to_lowercase): U+0130 becomes "i\u0307", and a
//                          capital sigma is always U+03C3, never the final form;
//   prefix_space           one space before a non-empty text that does not start with
//                          one (ByteLevel's add_prefix_space on the whole text).
//
// Invalid UTF-8 passes through unchanged, each invalid byte on its own (utf8.h); the
// valid text between such bytes is normalised run by run, so that no step joins or
// reorders characters across an invalid byte.
//
// A value; apply() is const and keeps no state, so calls may run concurrently.

#include <string>
#include <string_view>
#include <vector>

namespace vellum {

class Normalizer {
public:
    enum class Step { nfc, nfd, nfkc, nfkd, lowercase, prefix_space };

    void add(Step step) { steps_.push_back(step); }
    bool empty() const { return steps_.empty(); }
    bool has(Step step) const {
        for (const Step s : steps_) {
            if (s == step) return true;
        }
        return false;
    }
    // The same steps with every `step` left out.
    Normalizer without(Step step) const {
        Normalizer rest;
        for (const Step s : steps_) {
            if (s != step) rest.add(s);
        }
        return rest;
    }

    std::string apply(std::string_view text) const;

private:
    std::vector<Step> steps_;
};

}  // namespace vellum
