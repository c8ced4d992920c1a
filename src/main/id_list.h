#pragma once
// to_list: a vector of token ids as a Python list of ints. Call it with the interpreter
// lock held; on failure (out of memory) it raises the pending Python error as
// py::error_already_set and leaves every reference count as it found it.
//
// The ids of a text repeat heavily, so equal ids share one int object, taken from a
// cache of int objects indexed by the id's low bits (a conflict just replaces the
// entry's object).
//
// Where the reference count is one plain integer field (a release build with the lock),
// the cache lives for the whole process, so the common ids of every vocabulary are
// allocated once and not once per call: with many short texts, allocating and freeing
// their ints would cost more than encoding them. It holds one reference to each object
// it keeps. The references a list takes to a cached object are counted in its cache
// entry and added to the object in one step before to_list returns, so the loop touches
// the cache and not every int object; until then the list holds references it does not
// own yet, nothing else can reach the list meanwhile, and every way out settles first.
// Only the interpreter lock guards the cache.
//
// A debug build (Py_REF_DEBUG keeps a global total that Py_SET_REFCNT would skip) and a
// free-threaded one (split, atomic counts, no lock) take one Py_INCREF per item instead,
// from a cache that lives for one call.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "tokenizer/huge_pages.h"

#if !defined(VELLUM_PLAIN_REFCOUNTS) && !defined(Py_REF_DEBUG) && !defined(Py_GIL_DISABLED) && \
    PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030F0000
#define VELLUM_BATCHED_REFCOUNTS 1
#else
#define VELLUM_BATCHED_REFCOUNTS 0
#endif

namespace vellum::python {

namespace id_list_detail {

struct CachedInt {
    PyObject* value = nullptr;  // the cache's own reference
    int32_t id = 0;
    uint32_t uses = 0;  // references lists hold that the object does not count yet
};

class IntCache {
public:
    explicit IntCache(std::size_t slots) : entries_(slots) {
#if VELLUM_BATCHED_REFCOUNTS
        touched_.resize(slots);
#endif
    }
    IntCache(const IntCache&) = delete;
    IntCache& operator=(const IntCache&) = delete;

    // The object for `id`, with one more reference that the caller owns once settle()
    // has run; nullptr with the Python error set when it cannot be made.
    PyObject* take(int32_t id) {
        CachedInt& entry = entries_[static_cast<uint32_t>(id) & (entries_.size() - 1)];
        if (entry.value == nullptr || entry.id != id || entry.uses == std::numeric_limits<uint32_t>::max()) {
            settle(entry);
            Py_CLEAR(entry.value);
            entry.value = PyLong_FromLong(id);
            if (entry.value == nullptr) return nullptr;
            entry.id = id;
        }
#if VELLUM_BATCHED_REFCOUNTS
        // Written every time and kept only on first use: whether an id is new to this
        // list varies too much to branch on. A replaced entry may come twice, so a full
        // record is settled early, which is as sound at any point as at the end.
        if (touched_count_ == touched_.size()) settle_all();
        touched_[touched_count_] = &entry;
        touched_count_ += entry.uses == 0;
        ++entry.uses;
#else
        Py_INCREF(entry.value);
#endif
        return entry.value;
    }

    // Starts loading the entry of an id that take() will get soon: the entries of a
    // large vocabulary's ids are scattered, and out of cache after encoding.
    void prefetch(int32_t id) const noexcept {
        __builtin_prefetch(&entries_[static_cast<uint32_t>(id) & (entries_.size() - 1)]);
    }

    // Hands the counted references over to their objects.
    void settle_all() noexcept {
        constexpr std::size_t kAhead = 8;  // objects are scattered too
        for (std::size_t i = 0; i < touched_count_; ++i) {
            if (i + kAhead < touched_count_) __builtin_prefetch(touched_[i + kAhead]->value);
            settle(*touched_[i]);
        }
        touched_count_ = 0;
    }

    // Drops the cache's own references.
    void release() noexcept {
        settle_all();
        for (CachedInt& entry : entries_) Py_CLEAR(entry.value);
    }


private:
    static void settle(CachedInt& entry) noexcept {
#if VELLUM_BATCHED_REFCOUNTS
        if (entry.uses != 0) Py_SET_REFCNT(entry.value, Py_REFCNT(entry.value) + entry.uses);  // immortal ints ignore this
#endif
        entry.uses = 0;
    }

    std::vector<CachedInt> entries_;  // a power of two of them
    std::vector<CachedInt*> touched_;  // [0, touched_count_): the entries with uses, each once
    std::size_t touched_count_ = 0;
};

}  // namespace id_list_detail

inline pybind11::typing::List<int> to_list(const std::vector<int32_t>& ids) {
    using id_list_detail::IntCache;
#if VELLUM_BATCHED_REFCOUNTS
    // Never freed, as the interpreter never frees the small ints it keeps.
    static IntCache& cache = *new IntCache(1 << 15);
    struct Settle {
        IntCache& cache;
        ~Settle() { cache.settle_all(); }
    } settle{cache};
#else
    constexpr std::size_t kMaxCacheSlots = 16384;
    IntCache cache(ids.size() > 64 ? std::min(kMaxCacheSlots, std::bit_ceil(ids.size() / 8)) : 1);
    struct Settle {
        IntCache& cache;
        ~Settle() { cache.release(); }
    } settle{cache};
#endif
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
    if (list == nullptr) throw pybind11::error_already_set();
    // A long list's items are written once, in order, into memory that is usually fresh.
    vellum::huge_pages::advise(reinterpret_cast<PyListObject*>(list)->ob_item, ids.size() * sizeof(PyObject*));
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i + kAhead < ids.size()) cache.prefetch(ids[i + kAhead]);
        PyObject* value = cache.take(ids[i]);
        if (value == nullptr) {
            cache.settle_all();
            Py_DECREF(list);
            throw pybind11::error_already_set();
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
    }
    return pybind11::reinterpret_steal<pybind11::typing::List<int>>(list);
}

}  // namespace vellum::python
