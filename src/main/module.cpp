// The vellum_core extension module: registers the three classes, in a fixed order, over
// the plain C++ classes of namespace vellum. Conversions and exception translation are
// pybind11's own.
//
// Arguments are converted (and so copied) while the interpreter lock is held; calls on
// inputs large enough for it to pay run with the lock released, and results become
// Python objects once it is taken back. A bytearray that another thread changes
// meanwhile changes nothing, since the call works on its copy.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "compressor/compressor.h"
#include "main/id_list.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace {

using vellum::python::to_list;

// Below these sizes a call keeps the interpreter lock: releasing it and taking it back
// costs little when no other thread waits, but with one waiting, the switch can cost
// more than the whole call on a short input. bench/run.py --only batch measures them.
constexpr std::size_t kUnlockedFromBytes = 4096;
constexpr std::size_t kUnlockedFromIds = 2048;

template <class Work>
auto unlocked_from(std::size_t size, std::size_t threshold, Work&& work) {
    if (size < threshold) return work();
    py::gil_scoped_release release;
    return work();
}

template <class Tokenizer>
py::typing::List<int> encode(const Tokenizer& tokenizer, const std::string& text) {
    return to_list(unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.encode(text); }));
}

template <class Tokenizer>
std::size_t count(const Tokenizer& tokenizer, const std::string& text) {
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.count(text); });
}

template <class Tokenizer>
std::string decode(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
    return unlocked_from(ids.size(), kUnlockedFromIds, [&] { return tokenizer.decode(ids); });
}

template <std::string (vellum::Compressor::*Pass)(const std::string&) const>
std::string compressor_pass(const vellum::Compressor& compressor, const std::string& text) {
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return (compressor.*Pass)(text); });
}

// A BPE loader: the default splitter without a pattern, else the one it names.
template <vellum::BPETokenizer (*Default)(const std::string&),
          vellum::BPETokenizer (*WithPattern)(const std::string&, const std::string&)>
vellum::BPETokenizer load(const std::string& path, const std::optional<std::string>& pattern) {
    return pattern ? WithPattern(path, *pattern) : Default(path);
}

// Without `lowercase`, today's whitespace words; with it, the BERT pipeline.
vellum::WordPieceTokenizer load_wordpiece(const std::string& path, std::optional<bool> lowercase) {
    return lowercase ? vellum::WordPieceTokenizer::bert(path, *lowercase) : vellum::WordPieceTokenizer(path);
}

py::typing::List<int> encode_wordpiece(const vellum::WordPieceTokenizer& tokenizer, const std::string& text,
                                       bool add_special_tokens) {
    return to_list(unlocked_from(text.size(), kUnlockedFromBytes,
                                 [&] { return tokenizer.encode(text, add_special_tokens); }));
}

std::size_t count_wordpiece(const vellum::WordPieceTokenizer& tokenizer, const std::string& text,
                            bool add_special_tokens) {
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.count(text, add_special_tokens); });
}

}  // namespace

PYBIND11_MODULE(vellum_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Vellum C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor";

    py::class_<vellum::Compressor>(m, "Compressor")
        .def(py::init<>())
        .def("compress", &compressor_pass<&vellum::Compressor::compress>,
             "Compress text to reduce token count (abbreviation + whitespace pass)")
        .def("decompress", &compressor_pass<&vellum::Compressor::decompress>,
             "Re-expand abbreviations for human readability");

    py::class_<vellum::BPETokenizer>(m, "BPETokenizer")
        .def(py::init<>())
        .def_static("from_hf_json", &load<&vellum::BPETokenizer::from_hf_json, &vellum::BPETokenizer::from_hf_json>,
                    py::arg("tokenizer_json_path"), py::kw_only(), py::arg("pattern") = py::none(),
                    "Load from a HuggingFace tokenizer.json file")
        .def_static("from_tiktoken_file",
                    &load<&vellum::BPETokenizer::from_tiktoken_file, &vellum::BPETokenizer::from_tiktoken_file>,
                    py::arg("path"), py::kw_only(), py::arg("pattern") = py::none(),
                    "Load from a tiktoken .tiktoken file")
        .def("encode", &encode<vellum::BPETokenizer>)
        .def("decode", &decode<vellum::BPETokenizer>)
        .def("count", &count<vellum::BPETokenizer>)
        .def("is_loaded", &vellum::BPETokenizer::is_loaded);

    py::class_<vellum::WordPieceTokenizer>(m, "WordPieceTokenizer")
        .def(py::init(&load_wordpiece), py::arg("vocab_txt_path"), py::kw_only(), py::arg("lowercase") = py::none())
        .def("encode", &encode_wordpiece, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg("add_special_tokens") = false)
        .def("decode", &decode<vellum::WordPieceTokenizer>)
        .def("count", &count_wordpiece, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg("add_special_tokens") = false)
        .def_static("from_hf_json", &vellum::WordPieceTokenizer::from_hf_json, py::arg("tokenizer_json_path"),
                    "Load a WordPiece tokenizer from a HuggingFace tokenizer.json file");
}
