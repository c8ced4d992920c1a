#pragma once
// The arguments that every binding reads the same way: a text (str, bytes or bytearray,
// read in place where it cannot change), a batch of texts read by position, the
// allowed_special selection and num_threads. Shared by the binding files of src/main.
//
// Invariants: a Text's bytes stay valid while the Python object it was taken from is
// alive (BatchTexts keeps them alive for a batch); nothing here releases the
// interpreter lock except unlocked_from, around the native work alone.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/batch.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

// The bytes of one text argument (str, bytes or bytearray), as the module comment says.
class Text {
public:
    std::string_view bytes() const noexcept { return copied_ ? std::string_view(copy_) : view_; }
    std::size_t size() const noexcept { return bytes().size(); }

    // Takes `object`'s bytes; false for any other type, or a str that has no UTF-8 form
    // (a lone surrogate), with no Python error left set.
    bool take(PyObject* object) {
        if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(object, &size);
            if (data == nullptr) {
                PyErr_Clear();
                return false;
            }
            view_ = std::string_view(data, static_cast<std::size_t>(size));
        } else if (PyBytes_Check(object)) {
            view_ = std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        } else if (PyByteArray_Check(object)) {
            copy_.assign(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
            copied_ = true;
        } else {
            return false;
        }
        return true;
    }

private:
    std::string_view view_;  // a str's or bytes' own bytes
    std::string copy_;       // a bytearray's
    bool copied_ = false;
};

// Any sequence object; its elements are checked one by one (batch_texts).
class TextSequence : public py::sequence {
public:
    using py::sequence::sequence;
};

}  // namespace vellum::python

// Named "str" in signatures, as a std::string argument is.
template <>
struct pybind11::detail::type_caster<vellum::python::Text> {
    PYBIND11_TYPE_CASTER(vellum::python::Text, const_name("str"));
    bool load(handle source, bool) { return source && value.take(source.ptr()); }
};

template <>
struct pybind11::detail::handle_type_name<vellum::python::TextSequence> {
    static constexpr auto name = const_name("collections.abc.Sequence[str | bytes | bytearray]");
};

namespace vellum::python {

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

using AllowedSpecialArg = py::typing::Union<py::typing::Literal<"'all'">, py::typing::Iterable<py::str>>;

// allowed_special: "all", or any iterable of str. A lone str is refused, since
// iterating it would allow its characters.
inline vellum::AllowedSpecial allowed_special_of(const AllowedSpecialArg& allowed) {
    vellum::AllowedSpecial selection;
    // The default, on every short call: no iterator to make for it.
    if (PyTuple_CheckExact(allowed.ptr()) && PyTuple_GET_SIZE(allowed.ptr()) == 0) return selection;
    if (py::isinstance<py::str>(allowed)) {
        if (allowed.cast<std::string>() == "all") {
            selection.all = true;
            return selection;
        }
        throw py::type_error("allowed_special must be \"all\" or a collection of str, not the str " +
                             py::repr(allowed).cast<std::string>());
    }
    for (const py::handle name : py::iter(allowed)) {
        if (!py::isinstance<py::str>(name)) {
            throw py::type_error("allowed_special holds a " + std::string(Py_TYPE(name.ptr())->tp_name) +
                                 ", not a str");
        }
        selection.names.push_back(name.cast<std::string>());
    }
    return selection;
}

inline std::size_t batch_threads(std::optional<long long> num_threads) {
    if (!num_threads) return vellum::available_cores();
    if (*num_threads < 1) throw py::value_error("num_threads must be at least 1, got " + std::to_string(*num_threads));
    return static_cast<std::size_t>(*num_threads);
}

// The texts of a batch, read as single arguments are; `items` keeps the objects whose
// bytes are read in place alive, whatever happens to the sequence meanwhile.
struct BatchTexts {
    std::vector<py::object> items;
    std::vector<Text> texts;
};

inline BatchTexts batch_texts(const TextSequence& sequence_argument) {
    PyObject* sequence = sequence_argument.ptr();
    // A lone text is a sequence too, of its characters or bytes; taken as a batch it would
    // quietly give one result per character.
    if (PyUnicode_Check(sequence) || PyBytes_Check(sequence) || PyByteArray_Check(sequence)) {
        throw py::type_error(std::string("texts must be a sequence of texts, not one ") + Py_TYPE(sequence)->tp_name);
    }
    const Py_ssize_t size = PySequence_Size(sequence);
    if (size < 0) throw py::error_already_set();
    BatchTexts batch;
    batch.items.reserve(static_cast<std::size_t>(size));
    batch.texts.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(sequence, i));
        if (!item) throw py::error_already_set();
        PyObject* object = item.ptr();
        batch.items.push_back(std::move(item));
        if (batch.texts[static_cast<std::size_t>(i)].take(object)) continue;
        if (PyUnicode_Check(object)) {
            // Raised again for its message, which take() cleared.
            if (PyUnicode_AsUTF8AndSize(object, nullptr) == nullptr) {
                py::raise_from(PyExc_TypeError, ("texts[" + std::to_string(i) + "] is not valid UTF-8 text").c_str());
                throw py::error_already_set();
            }
        }
        throw py::type_error("texts[" + std::to_string(i) + "] is " + Py_TYPE(object)->tp_name +
                             ", not str, bytes or bytearray");
    }
    return batch;
}

}  // namespace vellum::python
