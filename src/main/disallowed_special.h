#pragma once
// disallowed_special: the strings an encode call refuses to meet in its text, with
// tiktoken's rule and message. "all" is every special token of the tokenizer that the
// call does not allow; a collection is its strings, known tokens or not; the default
// () checks nothing. A text that contains one of them raises ValueError before any of
// it is encoded; in a batch, the first such text in order does.
//
// Invariant: the check only reads the texts; it releases the interpreter lock for the
// long ones, as encoding does.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "main/arguments.h"
#include "tokenizer/batch.h"
#include "tokenizer/special/first_occurrence.h"
#include "tokenizer/tokenizer.h"

namespace vellum::python {

using DisallowedSpecialArg = AllowedSpecialArg;

// The strings `disallowed` names for a call that allows `allowed`; nullopt when none.
inline std::optional<vellum::FirstOccurrence> disallowed_of(const vellum::BPETokenizer& tokenizer,
                                                            const DisallowedSpecialArg& disallowed,
                                                            const vellum::AllowedSpecial& allowed) {
    if (PyTuple_CheckExact(disallowed.ptr()) && PyTuple_GET_SIZE(disallowed.ptr()) == 0) return std::nullopt;
    std::vector<std::string> strings;
    if (py::isinstance<py::str>(disallowed)) {
        if (disallowed.cast<std::string>() != "all") {
            throw py::type_error("disallowed_special must be \"all\" or a collection of str, not the str " +
                                 py::repr(disallowed).cast<std::string>());
        }
        if (allowed.all) return std::nullopt;
        for (const vellum::AddedToken& token : tokenizer.special_tokens()) {
            bool is_allowed = false;
            for (const std::string& name : allowed.names) is_allowed = is_allowed || name == token.content;
            if (!is_allowed) strings.push_back(token.content);
        }
    } else {
        for (const py::handle name : py::iter(disallowed)) {
            if (!py::isinstance<py::str>(name)) {
                throw py::type_error("disallowed_special holds a " + std::string(Py_TYPE(name.ptr())->tp_name) +
                                     ", not a str");
            }
            strings.push_back(name.cast<std::string>());
        }
    }
    if (strings.empty()) return std::nullopt;
    return vellum::FirstOccurrence(std::move(strings));
}

[[noreturn]] inline void raise_disallowed(const std::string& token) {
    const std::string shown = py::repr(py::str(token)).cast<std::string>();
    throw py::value_error("Encountered text corresponding to disallowed special token " + shown +
                          ".\nIf you want this text to be encoded as a special token, pass it to `allowed_special`, "
                          "e.g. `allowed_special={" + shown +
                          ", ...}`.\nIf you want this text to be encoded as normal text, disable the check for this "
                          "token by passing `disallowed_special=(enc.special_tokens_set - {" + shown +
                          "})`.\nTo disable this check for all special tokens, pass `disallowed_special=()`.\n");
}

inline void check_disallowed(const vellum::BPETokenizer& tokenizer, std::string_view text,
                             const DisallowedSpecialArg& disallowed, const vellum::AllowedSpecial& allowed) {
    const auto strings = disallowed_of(tokenizer, disallowed, allowed);
    if (!strings) return;
    const std::string* found = unlocked_from(text.size(), kUnlockedFromBytes, [&] { return strings->find(text); });
    if (found != nullptr) raise_disallowed(*found);
}

inline void check_disallowed(const vellum::BPETokenizer& tokenizer, const TextSequence& texts,
                             const DisallowedSpecialArg& disallowed, const vellum::AllowedSpecial& allowed,
                             std::optional<long long> num_threads) {
    const auto strings = disallowed_of(tokenizer, disallowed, allowed);
    if (!strings) return;
    const std::size_t threads = batch_threads(num_threads);
    const BatchTexts batch = batch_texts(texts);
    std::vector<const std::string*> found;
    {
        py::gil_scoped_release release;
        found = vellum::map_batch(batch.texts, threads, [&](const Text& text) { return strings->find(text.bytes()); });
    }
    for (const std::string* token : found) {
        if (token != nullptr) raise_disallowed(*token);
    }
}

}  // namespace vellum::python
