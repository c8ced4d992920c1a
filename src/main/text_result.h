#pragma once
// Decoded bytes as a Python str: text_of decodes them as UTF-8 with the `errors` of
// bytes.decode ("strict" raises UnicodeDecodeError, as the plain conversion of a string
// result does; "replace", "ignore", "backslashreplace", "surrogateescape" and any other
// registered handler as Python applies it). Call it with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vellum::python {

inline pybind11::str text_of(std::string_view bytes, const std::string& errors) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          errors == "strict" ? nullptr : errors.c_str());
    if (text == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace vellum::python
