#pragma once
// to_list: a vector of token ids as a Python list of ints. Call it with the interpreter
// lock held; on failure (out of memory) it raises the pending Python error as
// py::error_already_set and leaves every reference count as it found it.
//
// The ids of a text repeat heavily, so equal ids in one result share one int object:
// each distinct id (up to cache conflicts) is allocated once, not once per occurrence.
// The cache grows with the result, up to a size that holds the common ids of a large
// vocabulary with few conflicts.
//
// Where the reference count is one plain integer field (a release build with the lock),
// the references the list takes to a cached object are counted in its cache entry and
// added to the object in one step when the entry is dropped, so the loop touches the
// cache and not every int object. Until then the list holds references it does not own
// yet; nothing else can reach the list meanwhile, and every way out settles first. A
// debug build (Py_REF_DEBUG keeps a global total that Py_SET_REFCNT would skip) and a
// free-threaded one (split, atomic counts) take one Py_INCREF per item instead.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#if !defined(VELLUM_PLAIN_REFCOUNTS) && !defined(Py_REF_DEBUG) && !defined(Py_GIL_DISABLED) && \
    PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030F0000
#define VELLUM_BATCHED_REFCOUNTS 1
#else
#define VELLUM_BATCHED_REFCOUNTS 0
#endif

namespace vellum::python {

inline pybind11::typing::List<int> to_list(const std::vector<int32_t>& ids) {
    constexpr std::size_t kMaxCacheSlots = 16384;
    struct Cached {
        PyObject* value = nullptr;  // the cache's own reference
        int32_t id = 0;
        uint32_t uses = 0;  // references the list holds that the object does not count yet
    };
    const auto take = [](Cached& entry) {
#if VELLUM_BATCHED_REFCOUNTS
        ++entry.uses;
#else
        Py_INCREF(entry.value);
#endif
    };
    const auto settle = [](Cached& entry) {
        if (entry.value == nullptr) return;
#if VELLUM_BATCHED_REFCOUNTS
        Py_SET_REFCNT(entry.value, Py_REFCNT(entry.value) + entry.uses);  // immortal ints ignore this
#endif
        Py_DECREF(entry.value);
        entry = Cached{};
    };
    const std::size_t cache_slots = ids.size() > 64 ? std::min(kMaxCacheSlots, std::bit_ceil(ids.size() / 8)) : 0;
    std::vector<Cached> cache(cache_slots);
    const auto settle_all = [&] {
        for (Cached& entry : cache) settle(entry);
    };

    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
    if (list == nullptr) throw pybind11::error_already_set();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = ids[i];
        PyObject* value = nullptr;
        if (cache.empty()) {
            value = PyLong_FromLong(id);
        } else {
            Cached& entry = cache[static_cast<uint32_t>(id) & (cache_slots - 1)];
            if (entry.value == nullptr || entry.id != id || entry.uses == std::numeric_limits<uint32_t>::max()) {
                settle(entry);
                entry = Cached{PyLong_FromLong(id), id, 0};
            }
            if (entry.value != nullptr) take(entry);
            value = entry.value;
        }
        if (value == nullptr) {
            settle_all();
            Py_DECREF(list);
            throw pybind11::error_already_set();
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
    }
    settle_all();
    return pybind11::reinterpret_steal<pybind11::typing::List<int>>(list);
}

}  // namespace vellum::python
