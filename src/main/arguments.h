#pragma once
// The arguments that every binding reads the same way: a text (str, bytes or bytearray,
// read in place where it cannot change), a batch of texts read by position, the
// allowed_special selection and num_threads. Shared by the binding files of src/main.
//
// Invariants: a Text's bytes stay valid while the Python object it was taken from is
// alive (BatchTexts keeps them alive for a batch); nothing here releases the
// interpreter lock except run_unlocked (and unlocked_from), around the native work alone.
//
// The lock is taken back in plain code, never in a destructor: a thread that asks for it
// while the interpreter shuts down is ended there by forced unwinding (pthread_exit), and
// a destructor, being noexcept, would turn that into an abort. A thread so ended holds
// no lock, so the objects here give up their references only while the lock is held,
// and otherwise leave them to the process's end.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tokenizer/batch.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

// The bytes of one text argument (str, bytes or bytearray), as the module comment says.
// Small (a pointer and a size, and a pointer to a copy that only a bytearray has),
// since a batch holds one per text and reads them all before it starts and again
// while it hands them out.
class Text {
public:
    Text() = default;
    Text(Text&&) noexcept = default;
    Text& operator=(Text&&) noexcept = default;
    Text(const Text& other) { *this = other; }
    Text& operator=(const Text& other) {
        if (this == &other) return *this;
        copy_ = other.copy_ ? std::make_unique<std::string>(*other.copy_) : nullptr;
        data_ = copy_ ? copy_->data() : other.data_;
        size_ = other.size_;
        return *this;
    }

    std::string_view bytes() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }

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
            data_ = data;
            size_ = static_cast<std::size_t>(size);
        } else if (PyBytes_Check(object)) {
            data_ = PyBytes_AS_STRING(object);
            size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(object));
        } else if (PyByteArray_Check(object)) {
            // Copied: a bytearray may change, or move its bytes, while the lock is released.
            copy_ = std::make_unique<std::string>(PyByteArray_AS_STRING(object),
                                                  static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
            data_ = copy_->data();
            size_ = copy_->size();
        } else {
            return false;
        }
        return true;
    }

private:
    const char* data_ = nullptr;  // a str's or bytes' own bytes, or copy_'s
    std::size_t size_ = 0;
    std::unique_ptr<std::string> copy_;  // a bytearray's
};

// Whether the calling thread holds the interpreter lock, so that it may give up
// references; false in a thread being ended at exit.
inline bool holds_lock() noexcept { return PyGILState_Check() != 0; }

// The texts argument of a batch call: any object, read by batch_texts (which refuses
// what is not a sequence of texts, with a message of its own).
class TextSequence : public py::object {
public:
    static bool accepts(PyObject*) noexcept { return true; }
    PYBIND11_OBJECT_DEFAULT(TextSequence, py::object, accepts)
    TextSequence(const TextSequence&) = default;
    TextSequence& operator=(const TextSequence&) = default;
    ~TextSequence() {
        if (m_ptr != nullptr && !holds_lock()) release();
    }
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

// work() with the lock released; its result, or its exception, once the lock is back.
template <class Work>
auto run_unlocked(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    PyThreadState* const state = PyEval_SaveThread();
    if constexpr (std::is_void_v<Result>) {
        try {
            work();
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(work());
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
        return std::move(*result);
    }
}

template <class Work>
auto unlocked_from(std::size_t size, std::size_t threshold, Work&& work) {
    if (size < threshold) return work();
    return run_unlocked(work);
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
// bytes are read in place alive, whatever happens to the batch's container meanwhile.
struct BatchTexts {
    BatchTexts() = default;
    BatchTexts(const BatchTexts&) = delete;
    BatchTexts& operator=(const BatchTexts&) = delete;
    BatchTexts(BatchTexts&&) = default;
    BatchTexts& operator=(BatchTexts&&) = default;
    ~BatchTexts() {
        if (!holds_lock()) {
            for (py::object& item : items) item.release();
            return;
        }
        // The objects were last read before the batch ran, and have left the processor's
        // caches since: each is asked for a few items ahead of its decrement.
        constexpr std::size_t kAhead = 32;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i + kAhead < items.size()) __builtin_prefetch(items[i + kAhead].ptr(), 1);
            items[i] = py::object();
        }
    }

    std::vector<py::object> items;
    std::vector<Text> texts;
};

namespace batch_detail {

// Adds `item`, the text at `position`, or raises TypeError naming that position.
inline void add_text(BatchTexts& batch, py::object item, std::size_t position) {
    Text text;
    PyObject* const object = item.ptr();
    if (!text.take(object)) {
        const std::string where = "texts[" + std::to_string(position) + "]";
        // Raised again for its message, which take() cleared.
        if (PyUnicode_Check(object) && PyUnicode_AsUTF8AndSize(object, nullptr) == nullptr) {
            py::raise_from(PyExc_TypeError, (where + " is not valid UTF-8 text").c_str());
            throw py::error_already_set();
        }
        throw py::type_error(where + " is " + Py_TYPE(object)->tp_name + ", not str, bytes or bytearray");
    }
    batch.items.push_back(std::move(item));
    batch.texts.push_back(std::move(text));
}

}  // namespace batch_detail

// Reads the texts of a sequence in the order that iterating it gives them: a list's or
// tuple's own order, and for any other sequence its iterator's, so that a pandas Series,
// whose indexing goes by label, gives its values by position as well. What is not a
// sequence (a generator, a set, a dict) and a lone text (a str, bytes or bytearray,
// which iterate as their characters or bytes) raise TypeError: a generator would be
// used up by a call that then fails, and a set or a dict has no order of its own to give
// results in.
inline BatchTexts batch_texts(const TextSequence& argument) {
    PyObject* const texts = argument.ptr();
    if (PyUnicode_Check(texts) || PyBytes_Check(texts) || PyByteArray_Check(texts)) {
        throw py::type_error(std::string("texts must be a sequence of texts, not one ") + Py_TYPE(texts)->tp_name);
    }
    if (!PySequence_Check(texts)) {
        throw py::type_error(std::string("texts must be a sequence of texts (a list, a tuple or another sequence), not ") +
                             Py_TYPE(texts)->tp_name);
    }
    BatchTexts batch;
    if (PyList_CheckExact(texts) || PyTuple_CheckExact(texts)) {
        // Reading the items runs no Python code, so the container cannot change meanwhile.
        const bool list = PyList_CheckExact(texts);
        const auto size = static_cast<std::size_t>(list ? PyList_GET_SIZE(texts) : PyTuple_GET_SIZE(texts));
        batch.items.reserve(size);
        batch.texts.reserve(size);
        PyObject* const* const objects = list ? reinterpret_cast<PyListObject*>(texts)->ob_item
                                              : reinterpret_cast<PyTupleObject*>(texts)->ob_item;
        constexpr std::size_t kAhead = 8;
        for (std::size_t i = 0; i < size; ++i) {
            if (i + kAhead < size) __builtin_prefetch(objects[i + kAhead]);
            PyObject* const item = objects[i];
            batch_detail::add_text(batch, py::reinterpret_borrow<py::object>(item), i);
        }
        return batch;
    }
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(texts));
    if (!iterator) throw py::error_already_set();
    const Py_ssize_t hint = PyObject_LengthHint(texts, 0);
    if (hint < 0) throw py::error_already_set();
    batch.items.reserve(static_cast<std::size_t>(hint));
    batch.texts.reserve(static_cast<std::size_t>(hint));
    for (std::size_t i = 0;; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return batch;
        }
        batch_detail::add_text(batch, std::move(item), i);
    }
}

}  // namespace vellum::python
