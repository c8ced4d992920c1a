// The vellum_core extension module: registers the three classes, in a fixed order, over
// the plain C++ classes of namespace vellum. Conversions and exception translation are
// pybind11's own.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <optional>

#include "compressor/compressor.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace {

// The ids of a text repeat heavily, so equal ids in one result share one int object:
// each distinct id (up to cache conflicts) is allocated once, not once per occurrence.
// The cache grows with the result, up to a size that holds the common ids of a large
// vocabulary with few conflicts.
//
// The references the list takes to a cached object are counted in its cache entry and
// added to the object in one step when the entry is dropped, so the loop touches the
// cache and not every int object. Until then the list holds references it does not own
// yet; nothing else can reach the list meanwhile, and every way out settles first.
py::typing::List<int> to_list(const std::vector<int32_t>& ids) {
    constexpr std::size_t kMaxCacheSlots = 16384;
    struct Cached {
        PyObject* value = nullptr;  // the cache's own reference
        int32_t id = 0;
        uint32_t uses = 0;  // references the list holds that the object does not count yet
    };
    const auto settle = [](Cached& entry) {
        if (entry.value == nullptr) return;
        Py_SET_REFCNT(entry.value, Py_REFCNT(entry.value) + entry.uses);  // immortal ints ignore this
        Py_DECREF(entry.value);
        entry = Cached{};
    };
    const std::size_t cache_slots = ids.size() > 64 ? std::min(kMaxCacheSlots, std::bit_ceil(ids.size() / 8)) : 0;
    std::vector<Cached> cache(cache_slots);
    const auto settle_all = [&] {
        for (Cached& entry : cache) settle(entry);
    };

    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
    if (list == nullptr) throw py::error_already_set();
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
            if (entry.value != nullptr) ++entry.uses;
            value = entry.value;
        }
        if (value == nullptr) {
            settle_all();
            Py_DECREF(list);
            throw py::error_already_set();
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
    }
    settle_all();
    return py::reinterpret_steal<py::typing::List<int>>(list);
}

// A BPE loader: the default splitter without a pattern, else the one it names.
template <vellum::BPETokenizer (*Default)(const std::string&),
          vellum::BPETokenizer (*WithPattern)(const std::string&, const std::string&)>
vellum::BPETokenizer load(const std::string& path, const std::optional<std::string>& pattern) {
    return pattern ? WithPattern(path, *pattern) : Default(path);
}

vellum::BPETokenizer load_tiktoken(const std::string& path, const std::optional<std::string>& pattern,
                                   const std::optional<std::map<std::string, int32_t>>& special_tokens) {
    if (!special_tokens) return load<&vellum::BPETokenizer::from_tiktoken_file, &vellum::BPETokenizer::from_tiktoken_file>(path, pattern);
    return vellum::BPETokenizer::from_tiktoken_file(
        path, pattern, vellum::BPETokenizer::SpecialTokenIds(special_tokens->begin(), special_tokens->end()));
}

using AllowedSpecialArg = py::typing::Union<py::typing::Literal<"'all'">, py::typing::Iterable<py::str>>;

// allowed_special: "all", or any iterable of str. A lone str is refused, since
// iterating it would allow its characters.
vellum::AllowedSpecial allowed_special_of(const AllowedSpecialArg& allowed) {
    vellum::AllowedSpecial selection;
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

py::typing::List<int> encode_bpe(const vellum::BPETokenizer& tokenizer, const std::string& text,
                                 const AllowedSpecialArg& allowed_special) {
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    return to_list(allowed.none() ? tokenizer.encode(text) : tokenizer.encode(text, allowed));
}

std::size_t count_bpe(const vellum::BPETokenizer& tokenizer, const std::string& text,
                      const AllowedSpecialArg& allowed_special) {
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    return allowed.none() ? tokenizer.count(text) : tokenizer.count(text, allowed);
}

std::map<std::string, int32_t> special_tokens_of(const vellum::BPETokenizer& tokenizer) {
    std::map<std::string, int32_t> tokens;
    for (const vellum::AddedToken& token : tokenizer.special_tokens()) tokens.emplace(token.content, token.id);
    return tokens;
}

// Without `lowercase`, today's whitespace words; with it, the BERT pipeline.
vellum::WordPieceTokenizer load_wordpiece(const std::string& path, std::optional<bool> lowercase) {
    return lowercase ? vellum::WordPieceTokenizer::bert(path, *lowercase) : vellum::WordPieceTokenizer(path);
}

py::typing::List<int> encode_wordpiece(const vellum::WordPieceTokenizer& tokenizer, const std::string& text,
                                       bool add_special_tokens) {
    return to_list(tokenizer.encode(text, add_special_tokens));
}

std::size_t count_wordpiece(const vellum::WordPieceTokenizer& tokenizer, const std::string& text,
                            bool add_special_tokens) {
    return tokenizer.count(text, add_special_tokens);
}

}  // namespace

PYBIND11_MODULE(vellum_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Vellum C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor";

    py::class_<vellum::Compressor>(m, "Compressor")
        .def(py::init<>())
        .def("compress", &vellum::Compressor::compress,
             "Compress text to reduce token count (abbreviation + whitespace pass)")
        .def("decompress", &vellum::Compressor::decompress,
             "Re-expand abbreviations for human readability");

    py::class_<vellum::BPETokenizer>(m, "BPETokenizer")
        .def(py::init<>())
        .def_static("from_hf_json", &load<&vellum::BPETokenizer::from_hf_json, &vellum::BPETokenizer::from_hf_json>,
                    py::arg("tokenizer_json_path"), py::kw_only(), py::arg("pattern") = py::none(),
                    "Load from a HuggingFace tokenizer.json file")
        .def_static("from_tiktoken_file", &load_tiktoken, py::arg("path"), py::kw_only(),
                    py::arg("pattern") = py::none(), py::arg("special_tokens") = py::none(),
                    "Load from a tiktoken .tiktoken file")
        .def("encode", &encode_bpe, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg_v("allowed_special", py::tuple(), "()"))
        .def("decode", &vellum::BPETokenizer::decode)
        .def("count", &count_bpe, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg_v("allowed_special", py::tuple(), "()"))
        .def("is_loaded", &vellum::BPETokenizer::is_loaded)
        .def_property_readonly("special_tokens", &special_tokens_of,
                               "The known special tokens: name -> id");

    py::class_<vellum::WordPieceTokenizer>(m, "WordPieceTokenizer")
        .def(py::init(&load_wordpiece), py::arg("vocab_txt_path"), py::kw_only(), py::arg("lowercase") = py::none())
        .def("encode", &encode_wordpiece, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg("add_special_tokens") = false)
        .def("decode", &vellum::WordPieceTokenizer::decode)
        .def("count", &count_wordpiece, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg("add_special_tokens") = false)
        .def_static("from_hf_json", &vellum::WordPieceTokenizer::from_hf_json, py::arg("tokenizer_json_path"),
                    "Load a WordPiece tokenizer from a HuggingFace tokenizer.json file");
}
