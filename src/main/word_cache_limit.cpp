// The process's bound on its word caches (tokenizer/bpe/word_cache.h), read and set.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "main/bindings.h"
#include "tokenizer/bpe/word_cache.h"

namespace py = pybind11;

namespace vellum::python {

void bind_word_cache_limit(py::module_& m) {
    m.def(
        "set_word_cache_limit",
        [](long long bytes) {
            if (bytes < 0) throw py::value_error("the word cache limit is a number of bytes, at least 0");
            set_word_cache_limit(static_cast<std::size_t>(bytes));
        },
        py::arg("bytes"),
        "Bound the memory of every word cache of the process together, in bytes (default 256 MiB); 0 keeps "
        "nothing beyond a small table per thread");
    m.def("word_cache_limit", [] { return word_cache_limit(); },
          "The bound on the memory of the process's word caches, in bytes");
    m.def("word_cache_bytes", [] { return word_cache_bytes(); },
          "The memory the process's word caches hold now, in bytes");
}

}  // namespace vellum::python
