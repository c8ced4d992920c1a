#pragma once
// The binding files of src/main beyond module.cpp. module.cpp registers the three
// classes first, each with its original members in their fixed order, and then calls the
// functions declared here, in the order they are declared: each adds its own members,
// classes and functions after everything registered before it. A function that adds
// members to an existing class reaches it through the module's attribute
// (py::reinterpret_borrow<py::class_<T>>(module.attr("BPETokenizer"))).

#include <pybind11/pybind11.h>

namespace vellum::python {

// vellum_core.Encoding and vellum_core.Tokenizer, and the function that unpickles a Tokenizer.
void bind_tokenizer(pybind11::module_& module);

}  // namespace vellum::python
