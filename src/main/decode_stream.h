#pragma once
// The Python DecodeStream (decode_stream.cpp), for every tokenizer class: a class's
// decode_stream() builds a vellum::PieceSource over its native tokenizer and hands it
// here with the Python instance, which the stream keeps alive while it reads it.
//
// Invariant: `source` may read only what `owner` owns.

#include <pybind11/pybind11.h>

#include "tokenizer/stream/decode_stream.h"

namespace vellum::python {

// A DecodeStream object, named as that class in signatures.
class StreamResult : public pybind11::object {
public:
    using pybind11::object::object;
};

// Needs bind_decode_stream to have run (it makes the type). The streams made with the
// same owner, native tokenizer and `kind` share the texts their steps keep, so their
// sources must give the same bytes for the same (id, first): a kind for each way of
// reading ids (skipping special tokens or not, say).
StreamResult new_decode_stream(pybind11::handle owner, const void* native, int kind, vellum::PieceSource source);

}  // namespace vellum::python

template <>
struct pybind11::detail::handle_type_name<vellum::python::StreamResult> {
    static constexpr auto name = const_name("vellum_core.DecodeStream");
};
