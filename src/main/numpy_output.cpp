// BPETokenizer.encode_to_numpy and encode_batch_to_numpy: ids as numpy arrays, with no
// Python object per id.
//
// The ids are encoded with the interpreter lock released into one std::vector, and the
// array is a view of that vector's memory, owned by a capsule that frees it with the
// array: making the array costs the same for one id as for a billion. A batch is
// flattened (with the lock released, on the batch's threads: tokenizer/batch.h,
// flat_batch) into one vector of ids and one of len(texts) + 1 boundaries, the
// ragged-array layout that tiktoken, gigatoken and quicktok use for a batch too.
//
// numpy is not a dependency of the module: it is imported by the first call that makes
// an array, and a missing numpy is an ImportError that says so.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/arguments.h"
#include "main/bindings.h"
#include "main/disallowed_special.h"
#include "tokenizer/batch.h"
#include "tokenizer/tokenizer.h"

namespace vellum::python {

namespace {

void require_numpy(const char* call) {
    // Once imported, numpy stays (the arrays made need it): later calls skip the import
    // machinery, which costs more than encoding a short text. Read and set with the lock.
    static bool imported = false;
    if (imported) return;
    if (PyObject* numpy = PyImport_ImportModule("numpy")) {
        Py_DECREF(numpy);
        imported = true;
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
    py::raise_from(PyExc_ImportError,
                   (std::string(call) + " returns numpy arrays, and numpy is not installed: pip install numpy").c_str());
    throw py::error_already_set();
}

// A 1-d array over `values`' memory, which the array then owns. The capacity that the
// encoder reserved beyond the ids is kept: it was never written, so it holds address
// space but no memory, and giving it back would copy every id.
// A short array is a copy instead, in numpy's own memory: for a few ids the copy costs
// less than the vector and the capsule that would own them.
template <class Out, class In, class Allocator>
py::array_t<Out> owning_array(std::vector<In, Allocator>&& values) {
    static_assert(sizeof(Out) == sizeof(In));
    constexpr std::size_t kCopiedBelow = 4096;
    if (values.size() < kCopiedBelow) {
        // Straight through numpy's own constructor: py::array_t's builds vectors of the
        // shape and strides first, which costs as much again as the copy.
        const auto& api = py::detail::npy_api::get();
        Py_intptr_t length = static_cast<Py_intptr_t>(values.size());
        PyObject* const array = api.PyArray_NewFromDescr_(api.PyArray_Type_, py::dtype::of<Out>().release().ptr(), 1,
                                                          &length, nullptr, nullptr, 0, nullptr);
        if (array == nullptr) throw py::error_already_set();
        auto copy = py::reinterpret_steal<py::array_t<Out>>(array);
        if (!values.empty()) std::memcpy(copy.mutable_data(), values.data(), values.size() * sizeof(In));
        return copy;
    }
    auto* owned = new std::vector<In, Allocator>(std::move(values));
    py::capsule owner(owned, [](void* pointer) noexcept { delete static_cast<std::vector<In, Allocator>*>(pointer); });
    return py::array_t<Out>(static_cast<py::ssize_t>(owned->size()), reinterpret_cast<const Out*>(owned->data()),
                            owner);
}

py::array_t<uint32_t> encode_to_numpy(const vellum::BPETokenizer& tokenizer, const Text& argument,
                                      const AllowedSpecialArg& allowed_special,
                                      const DisallowedSpecialArg& disallowed_special) {
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    require_numpy("encode_to_numpy");
    check_disallowed(tokenizer, argument.bytes(), disallowed_special, allowed);
    const std::string_view text = argument.bytes();
    std::vector<int32_t> ids;
    if (allowed.none()) {
        ids = unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.encode(text); });
    } else {
        const auto special = tokenizer.select_special(allowed);
        ids = unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.encode(text, special); });
    }
    return owning_array<uint32_t>(std::move(ids));
}

using IdsAndOffsets = py::typing::Tuple<py::array_t<uint32_t>, py::array_t<int64_t>>;

IdsAndOffsets encode_batch_to_numpy(const vellum::BPETokenizer& tokenizer, const TextSequence& texts,
                                    const AllowedSpecialArg& allowed_special,
                                    const DisallowedSpecialArg& disallowed_special,
                                    std::optional<long long> num_threads) {
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    const std::size_t threads = batch_threads(num_threads);
    require_numpy("encode_batch_to_numpy");
    check_disallowed(tokenizer, texts, disallowed_special, allowed, num_threads);
    const BatchTexts batch = batch_texts(texts);
    const vellum::BPETokenizer::SpecialSelection special =
        allowed.none() ? vellum::BPETokenizer::SpecialSelection{} : tokenizer.select_special(allowed);
    vellum::FlatBatch<int32_t> flat = run_unlocked([&] {
        if (allowed.none()) {
            return vellum::flat_batch(batch.texts, threads,
                                      [&](const Text& text) { return tokenizer.encode(text.bytes()); });
        }
        return vellum::flat_batch(batch.texts, threads,
                                  [&](const Text& text) { return tokenizer.encode(text.bytes(), special); });
    });
    py::array_t<uint32_t> ids = owning_array<uint32_t>(std::move(flat.ids));
    py::array_t<int64_t> offsets = owning_array<int64_t>(std::move(flat.offsets));
    return py::reinterpret_steal<IdsAndOffsets>(py::make_tuple(std::move(ids), std::move(offsets)).release());
}

}  // namespace

void bind_numpy_output(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<vellum::BPETokenizer>>(m.attr("BPETokenizer"));
    cls.def("encode_to_numpy", &encode_to_numpy, py::arg("text"), py::kw_only(),
            py::arg_v("allowed_special", py::tuple(), "()"), py::arg_v("disallowed_special", py::tuple(), "()"),
            "Encode text into a numpy array of uint32 ids, without making a Python int per id");
    cls.def("encode_batch_to_numpy", &encode_batch_to_numpy, py::arg("texts"), py::kw_only(),
            py::arg_v("allowed_special", py::tuple(), "()"), py::arg_v("disallowed_special", py::tuple(), "()"),
            py::arg("num_threads") = py::none(),
            "Encode each text, on up to num_threads native threads, into (ids, offsets): every text's ids end to "
            "end in one uint32 array, and text i's ids at ids[offsets[i]:offsets[i + 1]] (offsets: int64, "
            "len(texts) + 1 of them)");
}

}  // namespace vellum::python
