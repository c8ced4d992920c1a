// WordPieceTokenizer's vocabulary lookups, with the names and meanings of HF's
// tokenizers: token_to_id and id_to_token give None for what the vocabulary lacks.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <map>
#include <optional>
#include <string>

#include "main/arguments.h"
#include "main/bindings.h"
#include "main/special_tokens.h"
#include "main/text_result.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

namespace {

using vellum::WordPieceTokenizer;

std::optional<int32_t> token_to_id(const WordPieceTokenizer& tokenizer, const Text& token) {
    return tokenizer.token_to_id(token.bytes());
}

std::optional<py::str> id_to_token(const WordPieceTokenizer& tokenizer, long long id) {
    if (id < INT32_MIN || id > INT32_MAX) return std::nullopt;
    const auto token = tokenizer.id_to_token(static_cast<int32_t>(id));
    if (!token) return std::nullopt;
    return text_of(*token, "strict");
}

}  // namespace

void bind_wordpiece_vocabulary(py::module_& module) {
    auto cls = py::reinterpret_borrow<py::class_<WordPieceTokenizer>>(module.attr("WordPieceTokenizer"));
    cls.def("token_to_id", &token_to_id, py::arg("token"), "The id of a token, or None when there is none")
        .def("id_to_token", &id_to_token, py::arg("id"), "The token of an id, or None when there is none")
        .def_property_readonly("vocab_size", &WordPieceTokenizer::vocab_size,
                               "The number of distinct tokens of the vocabulary")
        .def_property_readonly("special_tokens", &special_tokens_of<WordPieceTokenizer>,
                               "The special tokens of the BERT pipeline: name -> id (none without it)");
}

}  // namespace vellum::python
