// The built-in encodings by name (tokenizer/encodings/): get_encoding, encoding_for_model,
// encoding_name_for_model and list_encoding_names, as tiktoken names and means them;
// BPETokenizer.name; and pickling and copying of the tokenizers these return.
//
// get_encoding keeps each encoding it built for the life of the process and returns
// that same object again, as tiktoken does: a tokenizer is never changed after it is
// built, so sharing it is safe, and code that asks for an encoding on every call pays
// the build once. A built-in encoding pickles as its name (_rebuild_encoding, which is
// get_encoding), so unpickling in another process builds it there, once; copy.copy and
// copy.deepcopy give the same object. Every other BPETokenizer still refuses, with the
// interpreter's own TypeError.

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/bindings.h"
#include "tokenizer/encodings/builtin_encodings.h"
#include "tokenizer/encodings/model_names.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

// A Python BPETokenizer held as an object, so that the cached instance itself is
// returned; named as the class in signatures.
class TokenizerObject : public py::object {
public:
    using py::object::object;
    TokenizerObject(py::object object) : py::object(std::move(object)) {}
};

}  // namespace vellum::python

template <>
struct pybind11::detail::handle_type_name<vellum::python::TokenizerObject> {
    static constexpr auto name = const_name("vellum_core.BPETokenizer");
};

namespace vellum::python {

namespace {

// name -> the BPETokenizer built for it. Never freed: it lives until the process ends,
// as the module does.
py::dict& encoding_cache() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
    return storage.call_once_and_store_result([] { return py::dict(); }).get_stored();
}

TokenizerObject get_encoding(const std::string& encoding_name) {
    py::dict& cache = encoding_cache();
    const py::str key(encoding_name);
    if (PyObject* cached = PyDict_GetItemWithError(cache.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(cached);
    if (PyErr_Occurred()) throw py::error_already_set();
    std::optional<vellum::BPETokenizer> built;
    {
        py::gil_scoped_release release;
        built.emplace(vellum::builtin_encoding(encoding_name));
    }
    py::object tokenizer = py::cast(std::move(*built));
    // Another thread may have built it meanwhile; the first one kept is the one returned.
    PyObject* kept = PyDict_SetDefault(cache.ptr(), key.ptr(), tokenizer.ptr());  // borrowed
    if (kept == nullptr) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(kept);
}

std::string encoding_name_for_model(const std::string& model_name) {
    if (const auto name = vellum::encoding_name_for_model(model_name)) return std::string(*name);
    throw py::key_error("Could not automatically map " + model_name +
                        " to a tokeniser. Please use `vellum_core.get_encoding` to explicitly get the "
                        "tokeniser you expect.");
}

py::tuple reduce_bpe(const py::object& self) {
    const auto& tokenizer = self.cast<const vellum::BPETokenizer&>();
    if (!tokenizer.is_builtin_encoding()) {
        throw py::type_error("cannot pickle '" + std::string(Py_TYPE(self.ptr())->tp_name) + "' object");
    }
    const py::module_ module = py::module_::import("vellum_core");
    return py::make_tuple(module.attr("_rebuild_encoding"), py::make_tuple(tokenizer.name()));
}

// A plain CPython function bound to the module, not a pybind11 one, so that pickle
// stores it by its module and name, as it does any extension module's function,
// instead of by an expression to evaluate.
PyObject* rebuild_encoding(PyObject* module, PyObject* encoding_name) {
    PyObject* get = PyObject_GetAttrString(module, "get_encoding");
    if (get == nullptr) return nullptr;
    PyObject* tokenizer = PyObject_CallOneArg(get, encoding_name);
    Py_DECREF(get);
    return tokenizer;
}

PyMethodDef rebuild_encoding_def = {"_rebuild_encoding", &rebuild_encoding, METH_O,
                                    "_rebuild_encoding(encoding_name, /)\n--\n\n"
                                    "Unpickles a built-in encoding: get_encoding(encoding_name)"};

}  // namespace

void bind_encodings(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<vellum::BPETokenizer>>(m.attr("BPETokenizer"));
    cls.def_property_readonly(
           "name",
           [](const vellum::BPETokenizer& tokenizer) -> std::optional<std::string> {
               if (tokenizer.name().empty()) return std::nullopt;
               return tokenizer.name();
           },
           "The encoding's name: a built-in encoding's, or what pattern=\"auto\" took a rank file for; "
           "None otherwise")
        .def("__reduce__", &reduce_bpe);

    m.def("get_encoding", &get_encoding, py::arg("encoding_name"),
          "The built-in encoding of that name (list_encoding_names()); built once, then the same object");
    m.def("encoding_name_for_model", &encoding_name_for_model, py::arg("model_name"),
          "The name of the encoding a model uses; KeyError for a model that is not known");
    m.def(
        "encoding_for_model",
        [](const std::string& model_name) { return get_encoding(encoding_name_for_model(model_name)); },
        py::arg("model_name"), "The encoding a model uses; KeyError for a model that is not known");
    m.def(
        "list_encoding_names",
        [] {
            std::vector<std::string> names;
            for (const std::string_view name : vellum::builtin_encoding_names()) names.emplace_back(name);
            return names;
        },
        "The names of the built-in encodings");
}

void bind_encoding_rebuild(py::module_& m) {
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&rebuild_encoding_def, m.ptr(), m.attr("__name__").ptr()));
    if (!function) throw py::error_already_set();
    m.attr("_rebuild_encoding") = function;
}

}  // namespace vellum::python
