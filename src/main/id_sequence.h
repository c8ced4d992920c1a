#pragma once
// IdSequence: an id-sequence argument, read as pybind11's std::vector<int32_t> reads it
// (the same values accepted and refused, the same name in signatures), but fast on the
// common case: a list or tuple of plain ints that fit in one machine word is read
// straight from its items, with no conversion call per id. Anything else (bools, other
// sequences, generators, objects with __index__, an int beyond the fast range) goes the
// general way.
//
// Invariant: reading happens with the interpreter lock held, so the list cannot change
// while its items are read.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vellum::python {

struct IdSequence {
    std::vector<int32_t> ids;
    std::size_t size() const noexcept { return ids.size(); }
};

// The ids of a plain list or tuple of small ints; false, with `ids` unspecified, when the
// object is anything else.
inline bool read_plain_ids(PyObject* object, std::vector<int32_t>& ids) {
    if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) return false;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
    PyObject** const items = PySequence_Fast_ITEMS(object);
    ids.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = items[i];
        if (!PyLong_CheckExact(item)) return false;
        const auto* number = reinterpret_cast<PyLongObject*>(item);
        if (!PyUnstable_Long_IsCompact(number)) return false;
        const Py_ssize_t value = PyUnstable_Long_CompactValue(number);
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
        ids[static_cast<std::size_t>(i)] = static_cast<int32_t>(value);
    }
    return true;
}

// A sequence of id sequences (decode_batch): its items are read one by one.
class IdBatch : public pybind11::sequence {
public:
    using pybind11::sequence::sequence;
};

}  // namespace vellum::python

template <>
struct pybind11::detail::handle_type_name<vellum::python::IdBatch> {
    static constexpr auto name =
        const_name("collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]]");
};

template <>
struct pybind11::detail::type_caster<vellum::python::IdSequence> {
    using General = make_caster<std::vector<int32_t>>;
    PYBIND11_TYPE_CASTER(vellum::python::IdSequence, General::name);
    bool load(handle source, bool convert) {
        if (!source) return false;
        if (vellum::python::read_plain_ids(source.ptr(), value.ids)) return true;
        General general;
        if (!general.load(source, convert)) return false;
        value.ids = cast_op<std::vector<int32_t>&&>(std::move(general));
        return true;
    }
};
