// The vellum_core extension module: registers the three classes, in a fixed order, over
// the plain C++ classes of namespace vellum. Conversions and exception translation are
// pybind11's own.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "compressor/compressor.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

PYBIND11_MODULE(vellum_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Vellum C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor";

    py::class_<vellum::Compressor>(m, "Compressor")
        .def(py::init<>())
        .def("compress", &vellum::Compressor::compress,
             "Compress text to reduce token count (abbreviation + whitespace pass)")
        .def("decompress", &vellum::Compressor::decompress,
             "Re-expand abbreviations for human readability");

    py::class_<vellum::BPETokenizer>(m, "BPETokenizer")
        .def(py::init<>())
        .def_static("from_hf_json", &vellum::BPETokenizer::from_hf_json,
                    py::arg("tokenizer_json_path"), "Load from a HuggingFace tokenizer.json file")
        .def_static("from_tiktoken_file", &vellum::BPETokenizer::from_tiktoken_file,
                    py::arg("path"), "Load from a tiktoken .tiktoken file")
        .def("encode", &vellum::BPETokenizer::encode)
        .def("decode", &vellum::BPETokenizer::decode)
        .def("count", &vellum::BPETokenizer::count)
        .def("is_loaded", &vellum::BPETokenizer::is_loaded);

    py::class_<vellum::WordPieceTokenizer>(m, "WordPieceTokenizer")
        .def(py::init<const std::string&>(), py::arg("vocab_txt_path"))
        .def("encode", &vellum::WordPieceTokenizer::encode)
        .def("decode", &vellum::WordPieceTokenizer::decode)
        .def("count", &vellum::WordPieceTokenizer::count);
}
