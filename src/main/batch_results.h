#pragma once
// Batches run (tokenizer/batch.h) with the interpreter lock released, their results given
// back as one Python list in the texts' order, shared by the batch calls of every class:
// batch_to_list makes each item with `convert`; batch_to_id_lists makes lists of ids,
// with the part per id done on the batch's threads; runs_to_list is what both stand on.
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
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "main/arguments.h"
#include "main/id_list.h"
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

// The runs of a batch (tokenizer/batch.h, map_runs_then) made into one list:
// items_of(run, items) is called with the lock held and sets the items of the run's
// texts, returning false with the Python error set when one could not be made; it may
// move the run's results out. A run's memory is freed with the lock released.
template <class Text, class RunOf, class ItemsOf>
py::list runs_to_list(const std::vector<Text>& texts, std::size_t threads, RunOf&& run_of, ItemsOf&& items_of) {
    batch_detail::ItemRefs items(texts.size());
    PyThreadState* state = PyEval_SaveThread();
    try {
        vellum::map_runs_then(texts, threads, run_of, [&](auto& runs) {
            PyEval_RestoreThread(state);
            bool made = true;
            for (auto& run : runs) {
                if (!items_of(run, items)) {
                    made = false;
                    break;
                }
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

// One result per text: convert(result) is called with the lock held and returns a new
// reference, or nullptr with the Python error set; it may move the result out.
template <class Text, class One, class Convert>
py::list batch_to_list(const std::vector<Text>& texts, std::size_t threads, One&& one, Convert&& convert) {
    using Result = std::decay_t<std::invoke_result_t<One&, const Text&>>;
    using Run = std::vector<std::pair<std::size_t, Result>>;
    return runs_to_list(
        texts, threads,
        [&](const std::size_t* first, std::size_t count) {
            Run run;
            run.reserve(count);
            for (std::size_t k = 0; k < count; ++k) run.emplace_back(first[k], one(texts[first[k]]));
            return run;
        },
        [&](Run& run, batch_detail::ItemRefs& items) {
            for (auto& [i, result] : run) {
                PyObject* const item = batch_detail::made_item(convert, result);
                if (item == nullptr) return false;
                items.set(i, item);
            }
            return true;
        });
}

// A list of the id lists one(text) gives (a std::vector<int32_t> per text). Where ids
// have shared objects (main/id_list.h) the threads that encode a run also look up its
// ids' objects, into one buffer per run, and the calling thread, with the lock, only
// makes each list and copies its items in; a text's vector is freed by the thread that
// made it. Elsewhere each list is made by to_list.
template <class Text, class One>
py::list batch_to_id_lists(const std::vector<Text>& texts, std::size_t threads, One&& one) {
#if VELLUM_IMMORTAL_INTS
    struct IdRun {
        const std::size_t* texts = nullptr;  // the run's text indices
        std::vector<std::size_t> ends;       // where each text's items end in `items`
        std::vector<std::uintptr_t> items;   // resolve_ids of every text's ids, end to end
        bool resolved = true;
    };
    return runs_to_list(
        texts, threads,
        [&](const std::size_t* first, std::size_t count) {
            IdRun run;
            run.texts = first;
            run.ends.reserve(count);
            for (std::size_t k = 0; k < count; ++k) {
                const std::vector<int32_t> ids = one(texts[first[k]]);
                const std::size_t start = run.items.size();
                run.items.resize(start + ids.size());
                run.resolved &= resolve_ids(ids.data(), ids.size(), run.items.data() + start);
                run.ends.push_back(run.items.size());
            }
            return run;
        },
        [](IdRun& run, batch_detail::ItemRefs& items) {
            std::size_t start = 0;
            for (std::size_t k = 0; k < run.ends.size(); ++k) {
                PyObject* const list = list_of_resolved(run.items.data() + start, run.ends[k] - start, run.resolved);
                if (list == nullptr) return false;
                items.set(run.texts[k], list);
                start = run.ends[k];
            }
            return true;
        });
#else
    return batch_to_list(texts, threads, one, [](std::vector<int32_t>& ids) {
        PyObject* const list = to_list(ids).release().ptr();
        std::vector<int32_t>().swap(ids);  // the peak holds the ids or their list, not both
        return list;
    });
#endif
}

// A batch call's id lists: the texts read by position (batch_texts), `one` run on each
// with the lock released on `num_threads` threads (batch_threads), the lists made as
// batch_to_id_lists makes them.
template <class One>
py::typing::List<py::typing::List<int>> encode_all(const TextSequence& texts, std::optional<long long> num_threads,
                                                   One&& one) {
    const std::size_t threads = batch_threads(num_threads);
    const BatchTexts batch = batch_texts(texts);
    py::list lists = batch_to_id_lists(batch.texts, threads, one);
    return py::reinterpret_steal<py::typing::List<py::typing::List<int>>>(lists.release());
}

}  // namespace vellum::python
