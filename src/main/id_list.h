#pragma once
// to_list: a vector of token ids as a Python list of ints. Call it with the interpreter
// lock held; on failure (out of memory) it raises the pending Python error as
// py::error_already_set, having released everything it made for the list.
//
// The list is built, and later freed by its owner, with the interpreter lock held, so
// while several threads encode, that is the part that cannot overlap: it has to cost as
// little as possible per id.
//
// Where the interpreter counts references in one plain field (a 3.12 release build with
// the lock), the int object of an id below kTableIds is made once per process and made
// immortal, as the interpreter's own small ints are: it is kept in a table indexed by
// the id, never freed, and neither putting it in a list nor freeing that list touches a
// count. Building a list is then a table read and a store per id, and freeing it only
// reads each item. The table holds at most one object per id of the largest
// vocabularies (o200k_base, Llama 3, Gemma), about 10 MB if every one of 2^18 ids is
// seen; ids beyond it get an object of their own per item.
//
// A debug build (Py_REF_DEBUG keeps a global total that Py_SET_REFCNT would skip) and a
// free-threaded one (split, atomic counts, no lock) take one Py_INCREF per item instead,
// from a cache of int objects that lives for one call.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tokenizer/huge_pages.h"

#if !defined(VELLUM_PLAIN_REFCOUNTS) && !defined(Py_REF_DEBUG) && !defined(Py_GIL_DISABLED) && \
    PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define VELLUM_IMMORTAL_INTS 1
#else
#define VELLUM_IMMORTAL_INTS 0
#endif

namespace vellum::python {

namespace id_list_detail {

#if VELLUM_IMMORTAL_INTS

inline constexpr std::size_t kTableIds = std::size_t{1} << 18;

// The table's memory is zeroed on demand (calloc of a large block maps fresh pages), so
// only the pages of ids in use cost anything. Never freed, like the objects it holds.
inline PyObject** int_table() noexcept {
    static PyObject** const table = static_cast<PyObject**>(std::calloc(kTableIds, sizeof(PyObject*)));
    return table;
}

// The object of an id the table has no object for yet (or cannot hold): a new reference
// for an id beyond the table, a borrowed immortal one otherwise; nullptr with the Python
// error set when it cannot be made.
[[gnu::noinline]] inline PyObject* make_int(PyObject** table, int32_t id) noexcept {
    PyObject* value = PyLong_FromLong(id);
    const auto index = static_cast<uint32_t>(id);
    if (value == nullptr || table == nullptr || index >= kTableIds) return value;
    // A new int that nothing else refers to yet, or one of the interpreter's small
    // ints, which are immortal already and ignore this.
    Py_SET_REFCNT(value, _Py_IMMORTAL_REFCNT);
    // Atomic, since batch threads read the table (resolve_ids) while this one fills it.
    __atomic_store_n(table + index, value, __ATOMIC_RELAXED);
    return value;
}

#else

// One call's int objects, shared by equal ids; a conflict just replaces the entry's
// object.
class IntCache {
public:
    explicit IntCache(std::size_t slots) : entries_(slots) {}
    IntCache(const IntCache&) = delete;
    IntCache& operator=(const IntCache&) = delete;
    ~IntCache() {
        for (const Entry& entry : entries_) Py_XDECREF(entry.value);
    }

    // A new reference to the object for `id`; nullptr with the Python error set when it
    // cannot be made.
    PyObject* take(int32_t id) {
        Entry& entry = entries_[static_cast<uint32_t>(id) & (entries_.size() - 1)];
        if (entry.value == nullptr || entry.id != id) {
            Py_CLEAR(entry.value);
            entry.value = PyLong_FromLong(id);
            if (entry.value == nullptr) return nullptr;
            entry.id = id;
        }
        Py_INCREF(entry.value);
        return entry.value;
    }

private:
    struct Entry {
        PyObject* value = nullptr;  // the cache's own reference
        int32_t id = 0;
    };
    std::vector<Entry> entries_;  // a power of two of them
};

#endif

}  // namespace id_list_detail

inline pybind11::typing::List<int> to_list(const std::vector<int32_t>& ids) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
    if (list == nullptr) throw pybind11::error_already_set();
    PyObject** const items = reinterpret_cast<PyListObject*>(list)->ob_item;
    // A long list's items are written once, in order, into memory that is usually fresh.
    vellum::huge_pages::advise(items, ids.size() * sizeof(PyObject*));
    // On failure the items not yet written are still null, which the list's own
    // deallocation skips.
    const auto fail = [list] {
        Py_DECREF(list);
        throw pybind11::error_already_set();
    };
#if VELLUM_IMMORTAL_INTS
    PyObject** const table = id_list_detail::int_table();
    // A large vocabulary's table does not stay in cache beside the encoding's own tables.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i + kAhead < ids.size() && table != nullptr) {
            __builtin_prefetch(table + (static_cast<uint32_t>(ids[i + kAhead]) & (id_list_detail::kTableIds - 1)));
        }
        const auto index = static_cast<uint32_t>(ids[i]);
        PyObject* value = table != nullptr && index < id_list_detail::kTableIds ? table[index] : nullptr;
        if (value == nullptr) [[unlikely]] {
            value = id_list_detail::make_int(table, ids[i]);
            if (value == nullptr) fail();
        }
        items[i] = value;
    }
#else
    constexpr std::size_t kMaxCacheSlots = 16384;
    id_list_detail::IntCache cache(ids.size() > 64 ? std::min(kMaxCacheSlots, std::bit_ceil(ids.size() / 8)) : 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyObject* value = cache.take(ids[i]);
        if (value == nullptr) fail();
        items[i] = value;
    }
#endif
    return pybind11::reinterpret_steal<pybind11::typing::List<int>>(list);
}

#if VELLUM_IMMORTAL_INTS

// Ids as list items, in two steps, so that the part per id runs on a batch's own
// threads and the calling thread, with the lock, only copies: resolve_ids, on any
// thread and without the lock, writes for each id the address of its object where the
// table has one (it reads only the table, never an object), and otherwise the id
// itself, tagged by a low bit that no object's address has; list_of_resolved, with the
// lock, makes the list of such items, making the objects of the tagged ones.
//
// Whether every id was resolved (nothing tagged).
inline bool resolve_ids(const int32_t* ids, std::size_t count, std::uintptr_t* out) noexcept {
    PyObject** const table = id_list_detail::int_table();
    bool resolved = true;
    for (std::size_t i = 0; i < count; ++i) {
        const auto index = static_cast<uint32_t>(ids[i]);
        PyObject* const value =
            table != nullptr && index < id_list_detail::kTableIds ? __atomic_load_n(table + index, __ATOMIC_RELAXED) : nullptr;
        if (value != nullptr) {
            out[i] = reinterpret_cast<std::uintptr_t>(value);
        } else {
            out[i] = static_cast<std::uintptr_t>(static_cast<intptr_t>(ids[i])) << 1 | 1;
            resolved = false;
        }
    }
    return resolved;
}

// A new list of `count` items from resolve_ids (`resolved`: what it returned), or
// nullptr with the Python error set.
inline PyObject* list_of_resolved(const std::uintptr_t* items, std::size_t count, bool resolved) {
    static_assert(sizeof(std::uintptr_t) == sizeof(PyObject*) && alignof(PyObject) > 1);
    if (resolved) {
        // Its items array is made as the list's own growth makes one (PyMem_Malloc, freed
        // by the list with PyMem_Free), and written once by the copy: PyList_New would
        // zero it first, which on a long list is as much again.
        PyObject* const list = PyList_New(0);
        if (list == nullptr || count == 0) return list;  // an empty list has no items array
        auto* const out = static_cast<PyObject**>(PyMem_Malloc(count * sizeof(PyObject*)));
        if (out == nullptr) {
            Py_DECREF(list);
            return PyErr_NoMemory();
        }
        std::memcpy(out, items, count * sizeof(PyObject*));
        auto* const object = reinterpret_cast<PyListObject*>(list);
        object->ob_item = out;
        object->allocated = static_cast<Py_ssize_t>(count);
        Py_SET_SIZE(object, static_cast<Py_ssize_t>(count));
        return list;
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) return nullptr;
    PyObject** const out = reinterpret_cast<PyListObject*>(list)->ob_item;
    PyObject** const table = id_list_detail::int_table();
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* value = reinterpret_cast<PyObject*>(items[i]);
        if (items[i] & 1) {
            const auto id = static_cast<int32_t>(static_cast<intptr_t>(items[i]) >> 1);
            const auto index = static_cast<uint32_t>(id);
            // Another list of this batch may have made it meanwhile.
            value = table != nullptr && index < id_list_detail::kTableIds ? table[index] : nullptr;
            if (value == nullptr) value = id_list_detail::make_int(table, id);
            if (value == nullptr) {
                Py_DECREF(list);  // the items not yet written are null, which it skips
                return nullptr;
            }
        }
        out[i] = value;
    }
    return list;
}

#endif

}  // namespace vellum::python
