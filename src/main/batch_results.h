#pragma once
// batch_to_list: runs a batch (tokenizer/batch.h) with the interpreter lock released and
// gives its results back as one Python list, in the texts' order. Shared by the batch
// calls of every class; `convert` makes the Python object of one result.
//
// Invariants:
// - The lock is taken back only by the calling thread, in plain calls between its
//   share of the texts (so that making the items overlaps the other threads' work),
//   never in a destructor and never on another thread. At interpreter exit that call
//   ends the thread by forced unwinding, which passes every frame (tokenizer/batch.h).
// - The list is made only once every item exists, and filled before the lock is let go
//   again, so no other thread (one walking gc.get_objects(), say) ever sees it with an
//   empty slot. The items wait, each a whole object, in an ItemRefs.
// - References are given up only while the lock is held (main/arguments.h).

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "main/arguments.h"
#include "tokenizer/batch.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace vellum::python {

namespace batch_detail {

// The items made so far, each an owned reference or null.
class ItemRefs {
public:
    explicit ItemRefs(std::size_t count) : items_(count, nullptr) {}
    ItemRefs(const ItemRefs&) = delete;
    ItemRefs& operator=(const ItemRefs&) = delete;
    ~ItemRefs() {
        if (!holds_lock()) return;
        for (PyObject* item : items_) Py_XDECREF(item);
    }

    void set(std::size_t i, PyObject* item) noexcept { items_[i] = item; }

    // The list of every item, which it takes over; the lock must be held.
    py::list to_list() {
        PyObject* const list = PyList_New(static_cast<Py_ssize_t>(items_.size()));
        if (list == nullptr) throw py::error_already_set();
        for (std::size_t i = 0; i < items_.size(); ++i) {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[i]);
            items_[i] = nullptr;
        }
        return py::reinterpret_steal<py::list>(list);
    }

private:
    std::vector<PyObject*> items_;
};

// Thrown, with the lock released, when an item could not be made; the Python error is
// set in the calling thread's state.
struct ItemFailed {};

// convert(result), with an exception it throws left as the Python error instead, so that
// nothing is thrown while the lock is held inside the batch.
template <class Convert, class Result>
PyObject* made_item(Convert& convert, Result& result) {
    try {
        return convert(result);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

}  // namespace batch_detail

// convert(result) is called with the lock held and returns a new reference, or nullptr
// with the Python error set; it may move the result out.
template <class Text, class One, class Convert>
py::list batch_to_list(const std::vector<Text>& texts, std::size_t threads, One&& one, Convert&& convert) {
    batch_detail::ItemRefs items(texts.size());
    PyThreadState* state = PyEval_SaveThread();
    try {
        vellum::map_batch_then(texts, threads, one, [&](auto& ready) {
            PyEval_RestoreThread(state);
            bool made = true;
            for (auto& [i, result] : ready) {
                PyObject* const item = batch_detail::made_item(convert, result);
                if (item == nullptr) {
                    made = false;
                    break;
                }
                items.set(i, item);
            }
            state = PyEval_SaveThread();
            if (!made) throw batch_detail::ItemFailed{};
        });
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // the thread ends without the lock; nothing may take it back
#endif
    } catch (const batch_detail::ItemFailed&) {
        PyEval_RestoreThread(state);
        throw py::error_already_set();
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
    PyEval_RestoreThread(state);
    return items.to_list();
}

}  // namespace vellum::python
