#pragma once
// The binding files of src/main beyond module.cpp. module.cpp registers the three
// classes first, each with its original members in their fixed order, and then calls the
// functions declared here, in the order they are declared: each adds its own members,
// classes and functions after everything registered before it. A function that adds
// members to an existing class reaches it through the module's attribute
// (py::reinterpret_borrow<py::class_<T>>(module.attr("BPETokenizer"))).

#include <pybind11/pybind11.h>

namespace vellum::python {

// tiktoken's surface on BPETokenizer (tiktoken_surface.cpp).
void bind_tiktoken_surface(pybind11::module_& module);
// WordPieceTokenizer's vocabulary lookups (wordpiece_vocabulary.cpp).
void bind_wordpiece_vocabulary(pybind11::module_& module);
// DecodeStream and decode_stream on the tokenizers (decode_stream.cpp).
void bind_decode_stream(pybind11::module_& module);
// get_encoding and the other built-in encodings, BPETokenizer.name (encoding_bindings.cpp).
void bind_encodings(pybind11::module_& m);
// BPETokenizer.encode_to_numpy and encode_batch_to_numpy (numpy_output.cpp).
void bind_numpy_output(pybind11::module_& m);
// vellum_core.Encoding and vellum_core.Tokenizer, and the function that unpickles a Tokenizer.
void bind_tokenizer(pybind11::module_& module);
// The function that unpickling calls.
void bind_encoding_rebuild(pybind11::module_& m);
// set_word_cache_limit, word_cache_limit and word_cache_bytes (word_cache_limit.cpp).
void bind_word_cache_limit(pybind11::module_& m);

}  // namespace vellum::python
