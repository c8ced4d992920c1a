// DecodeStream for the Python tokenizers: decode_stream() on each returns one, and its
// step(id) gives the text an id completes, as ids arrive from a model. The native
// stream (tokenizer/stream/decode_stream.h) is told how an id's bytes are found; this
// file keeps the tokenizer alive for as long as a stream reads it.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "main/bindings.h"
#include "tokenizer/stream/decode_stream.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

namespace {

// The tokenizer whose tables the source reads is kept alive by the stream's Python
// object (keep_alive below).
struct PyDecodeStream {
    vellum::DecodeStream stream;
};

// ids of the special tokens, for a stream that skips them.
std::vector<int32_t> special_ids(const vellum::BPETokenizer& tokenizer) {
    std::vector<int32_t> ids;
    for (const vellum::AddedToken& token : tokenizer.special_tokens()) {
        if (token.special) ids.push_back(token.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

PyDecodeStream bpe_stream(const vellum::BPETokenizer& self, bool skip_special_tokens) {
    const auto* tokenizer = &self;
    std::vector<int32_t> skipped;
    if (skip_special_tokens) skipped = special_ids(*tokenizer);
    vellum::PieceSource source = [tokenizer, skipped = std::move(skipped)](int32_t id, bool, std::string& out) {
        if (!skipped.empty() && std::binary_search(skipped.begin(), skipped.end(), id)) return false;
        const auto token = tokenizer->token_bytes(id);
        if (!token) return false;
        out.append(*token);
        return true;
    };
    return PyDecodeStream{vellum::DecodeStream(std::move(source))};
}

PyDecodeStream wordpiece_stream(const vellum::WordPieceTokenizer& self, bool skip_special_tokens) {
    const auto* tokenizer = &self;
    vellum::PieceSource source = [tokenizer, skip_special_tokens](int32_t id, bool first, std::string& out) {
        return tokenizer->append_piece(id, first, skip_special_tokens, out);
    };
    return PyDecodeStream{vellum::DecodeStream(std::move(source))};
}

std::optional<py::str> step(PyDecodeStream& stream, int32_t id) {
    const std::string& text = stream.stream.step(id);
    if (text.empty()) return std::nullopt;
    return py::str(text);
}

py::str flush(PyDecodeStream& stream) { return py::str(stream.stream.flush()); }

}  // namespace

void bind_decode_stream(py::module_& module) {
    py::class_<PyDecodeStream>(module, "DecodeStream")
        .def("step", &step, py::arg("id"),
             "The text that this id completes, or None while a character is incomplete (or the id gives nothing)")
        .def("flush", &flush, "The rest of the text, an incomplete character as U+FFFD");

    auto bpe = py::reinterpret_borrow<py::class_<vellum::BPETokenizer>>(module.attr("BPETokenizer"));
    bpe.def("decode_stream", &bpe_stream, py::kw_only(), py::arg("skip_special_tokens") = false,
            py::keep_alive<0, 1>(),
            "A stream that decodes ids one at a time: its steps and flush give decode(ids, errors=\"replace\"), "
            "without the special tokens if skip_special_tokens");
    auto wordpiece = py::reinterpret_borrow<py::class_<vellum::WordPieceTokenizer>>(module.attr("WordPieceTokenizer"));
    wordpiece.def("decode_stream", &wordpiece_stream, py::kw_only(), py::arg("skip_special_tokens") = false,
                  py::keep_alive<0, 1>(),
                  "A stream that decodes ids one at a time: its steps and flush give "
                  "decode(ids, skip_special_tokens=skip_special_tokens), invalid UTF-8 replaced");
}

}  // namespace vellum::python
