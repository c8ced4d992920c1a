// The vellum_core extension module: registers the three classes, in a fixed order, over
// the plain C++ classes of namespace vellum. Conversions and exception translation are
// pybind11's own.
//
// Arguments are converted while the interpreter lock is held; calls on inputs large
// enough for it to pay run with the lock released, and results become Python objects
// once it is taken back. A text is read in place when it is a str (its UTF-8 form) or
// bytes, both immutable and kept alive by the call, and copied when it is a bytearray:
// a bytearray that another thread changes meanwhile changes nothing.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compressor/compressor.h"
#include "main/id_list.h"
#include "tokenizer/batch.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

// The bytes of one text argument (str, bytes or bytearray), as the module comment says.
class Text {
public:
    std::string_view bytes() const noexcept { return copied_ ? std::string_view(copy_) : view_; }
    std::size_t size() const noexcept { return bytes().size(); }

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
            view_ = std::string_view(data, static_cast<std::size_t>(size));
        } else if (PyBytes_Check(object)) {
            view_ = std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        } else if (PyByteArray_Check(object)) {
            copy_.assign(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
            copied_ = true;
        } else {
            return false;
        }
        return true;
    }

private:
    std::string_view view_;  // a str's or bytes' own bytes
    std::string copy_;       // a bytearray's
    bool copied_ = false;
};

// Any sequence object; its elements are checked one by one (batch_texts).
class TextSequence : public py::sequence {
public:
    using py::sequence::sequence;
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

namespace {

using vellum::python::Text;
using vellum::python::TextSequence;
using vellum::python::to_list;

// Below these sizes a call keeps the interpreter lock: releasing it and taking it back
// costs little when no other thread waits, but with one waiting, the switch can cost
// more than the whole call on a short input. bench/run.py --only batch measures them.
constexpr std::size_t kUnlockedFromBytes = 4096;
constexpr std::size_t kUnlockedFromIds = 2048;

template <class Work>
auto unlocked_from(std::size_t size, std::size_t threshold, Work&& work) {
    if (size < threshold) return work();
    py::gil_scoped_release release;
    return work();
}

template <class Tokenizer>
std::size_t count(const Tokenizer& tokenizer, std::string_view text) {
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.count(text); });
}

template <class Tokenizer>
std::string decode(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
    return unlocked_from(ids.size(), kUnlockedFromIds, [&] { return tokenizer.decode(ids); });
}

template <std::string (vellum::Compressor::*Pass)(const std::string&) const>
std::string compressor_pass(const vellum::Compressor& compressor, const std::string& text) {
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return (compressor.*Pass)(text); });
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

py::typing::List<int> encode_bpe(const vellum::BPETokenizer& tokenizer, const Text& argument,
                                 const AllowedSpecialArg& allowed_special) {
    const std::string_view text = argument.bytes();
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    if (allowed.none()) {
        return to_list(unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.encode(text); }));
    }
    const auto special = tokenizer.select_special(allowed);
    return to_list(unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.encode(text, special); }));
}

std::size_t count_bpe(const vellum::BPETokenizer& tokenizer, const Text& argument,
                      const AllowedSpecialArg& allowed_special) {
    const std::string_view text = argument.bytes();
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    if (allowed.none()) return count(tokenizer, text);
    const auto special = tokenizer.select_special(allowed);
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.count(text, special); });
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

py::typing::List<int> encode_wordpiece(const vellum::WordPieceTokenizer& tokenizer, const Text& argument,
                                       bool add_special_tokens) {
    const std::string_view text = argument.bytes();
    return to_list(unlocked_from(text.size(), kUnlockedFromBytes,
                                 [&] { return tokenizer.encode(text, add_special_tokens); }));
}

std::size_t count_wordpiece(const vellum::WordPieceTokenizer& tokenizer, const Text& argument,
                            bool add_special_tokens) {
    const std::string_view text = argument.bytes();
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.count(text, add_special_tokens); });
}

// ---------------------------------------------------------------------------------------
// Batches: every text is checked and copied first, then all of them are worked on with
// the lock released (tokenizer/batch.h), then the results are converted.

std::size_t batch_threads(std::optional<long long> num_threads) {
    if (!num_threads) return vellum::available_cores();
    if (*num_threads < 1) throw py::value_error("num_threads must be at least 1, got " + std::to_string(*num_threads));
    return static_cast<std::size_t>(*num_threads);
}

// The texts of a batch, read as single arguments are; `items` keeps the objects whose
// bytes are read in place alive, whatever happens to the sequence meanwhile.
struct BatchTexts {
    std::vector<py::object> items;
    std::vector<Text> texts;
};

BatchTexts batch_texts(const TextSequence& sequence_argument) {
    PyObject* sequence = sequence_argument.ptr();
    // A lone text is a sequence too, of its characters or bytes; taken as a batch it would
    // quietly give one result per character.
    if (PyUnicode_Check(sequence) || PyBytes_Check(sequence) || PyByteArray_Check(sequence)) {
        throw py::type_error(std::string("texts must be a sequence of texts, not one ") + Py_TYPE(sequence)->tp_name);
    }
    const Py_ssize_t size = PySequence_Size(sequence);
    if (size < 0) throw py::error_already_set();
    BatchTexts batch;
    batch.items.reserve(static_cast<std::size_t>(size));
    batch.texts.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(sequence, i));
        if (!item) throw py::error_already_set();
        PyObject* object = item.ptr();
        batch.items.push_back(std::move(item));
        if (batch.texts[static_cast<std::size_t>(i)].take(object)) continue;
        if (PyUnicode_Check(object)) {
            // Raised again for its message, which take() cleared.
            if (PyUnicode_AsUTF8AndSize(object, nullptr) == nullptr) {
                py::raise_from(PyExc_TypeError, ("texts[" + std::to_string(i) + "] is not valid UTF-8 text").c_str());
                throw py::error_already_set();
            }
        }
        throw py::type_error("texts[" + std::to_string(i) + "] is " + Py_TYPE(object)->tp_name +
                             ", not str, bytes or bytearray");
    }
    return batch;
}

// `one` encodes a single text; the options of the call travel inside it. Each list is
// made as soon as its ids are ready, while the other threads go on encoding.
template <class One>
py::typing::List<py::typing::List<int>> encode_all(const TextSequence& texts, std::optional<long long> num_threads,
                                                   One&& one) {
    const std::size_t threads = batch_threads(num_threads);
    const BatchTexts batch = batch_texts(texts);
    py::list lists(batch.texts.size());
    {
        py::gil_scoped_release release;
        vellum::map_batch_then(batch.texts, threads, one, [&](auto& ready) {
            py::gil_scoped_acquire acquire;
            for (auto& [i, ids] : ready) {
                PyList_SET_ITEM(lists.ptr(), static_cast<Py_ssize_t>(i), to_list(ids).release().ptr());
                std::vector<int32_t>().swap(ids);  // the peak holds the ids or their list, not both
            }
        });
    }
    return py::reinterpret_steal<py::typing::List<py::typing::List<int>>>(lists.release());
}

template <class One>
std::vector<std::size_t> count_all(const TextSequence& texts, std::optional<long long> num_threads, One&& one) {
    const std::size_t threads = batch_threads(num_threads);
    const BatchTexts batch = batch_texts(texts);
    py::gil_scoped_release release;
    return vellum::map_batch(batch.texts, threads, one);
}

// The selection is resolved once, before any text is worked on, so an unknown name fails
// the whole call up front.
py::typing::List<py::typing::List<int>> encode_batch(const vellum::BPETokenizer& tokenizer, const TextSequence& texts,
                                                     const AllowedSpecialArg& allowed_special,
                                                     std::optional<long long> num_threads) {
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    if (allowed.none()) {
        return encode_all(texts, num_threads, [&](const Text& text) { return tokenizer.encode(text.bytes()); });
    }
    const auto special = tokenizer.select_special(allowed);
    return encode_all(texts, num_threads, [&](const Text& text) { return tokenizer.encode(text.bytes(), special); });
}

std::vector<std::size_t> count_batch(const vellum::BPETokenizer& tokenizer, const TextSequence& texts,
                                     const AllowedSpecialArg& allowed_special, std::optional<long long> num_threads) {
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    if (allowed.none()) {
        return count_all(texts, num_threads, [&](const Text& text) { return tokenizer.count(text.bytes()); });
    }
    const auto special = tokenizer.select_special(allowed);
    return count_all(texts, num_threads, [&](const Text& text) { return tokenizer.count(text.bytes(), special); });
}

py::typing::List<py::typing::List<int>> encode_batch_wordpiece(const vellum::WordPieceTokenizer& tokenizer,
                                                               const TextSequence& texts, bool add_special_tokens,
                                                               std::optional<long long> num_threads) {
    return encode_all(texts, num_threads,
                      [&](const Text& text) { return tokenizer.encode(text.bytes(), add_special_tokens); });
}

std::vector<std::size_t> count_batch_wordpiece(const vellum::WordPieceTokenizer& tokenizer, const TextSequence& texts,
                                               bool add_special_tokens, std::optional<long long> num_threads) {
    return count_all(texts, num_threads,
                     [&](const Text& text) { return tokenizer.count(text.bytes(), add_special_tokens); });
}

}  // namespace

PYBIND11_MODULE(vellum_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Vellum C++ engine \u2014 production-grade BPE/WordPiece tokenizer with token compressor";

    py::class_<vellum::Compressor>(m, "Compressor")
        .def(py::init<>())
        .def("compress", &compressor_pass<&vellum::Compressor::compress>,
             "Compress text to reduce token count (abbreviation + whitespace pass)")
        .def("decompress", &compressor_pass<&vellum::Compressor::decompress>,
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
        .def("decode", &decode<vellum::BPETokenizer>)
        .def("count", &count_bpe, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg_v("allowed_special", py::tuple(), "()"))
        .def("is_loaded", &vellum::BPETokenizer::is_loaded)
        .def_property_readonly("special_tokens", &special_tokens_of,
                               "The known special tokens: name -> id")
        .def("encode_batch", &encode_batch, py::arg("texts"), py::kw_only(),
             py::arg_v("allowed_special", py::tuple(), "()"), py::arg("num_threads") = py::none(),
             "Encode each text, on up to num_threads native threads (default: every core this process may use)")
        .def("count_batch", &count_batch, py::arg("texts"), py::kw_only(),
             py::arg_v("allowed_special", py::tuple(), "()"), py::arg("num_threads") = py::none(),
             "Count the tokens of each text, on up to num_threads native threads (default: every core this "
             "process may use)");

    py::class_<vellum::WordPieceTokenizer>(m, "WordPieceTokenizer")
        .def(py::init(&load_wordpiece), py::arg("vocab_txt_path"), py::kw_only(), py::arg("lowercase") = py::none())
        .def("encode", &encode_wordpiece, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg("add_special_tokens") = false)
        .def("decode", &decode<vellum::WordPieceTokenizer>)
        .def("count", &count_wordpiece, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg("add_special_tokens") = false)
        .def_static("from_hf_json", &vellum::WordPieceTokenizer::from_hf_json, py::arg("tokenizer_json_path"),
                    "Load a WordPiece tokenizer from a HuggingFace tokenizer.json file")
        .def("encode_batch", &encode_batch_wordpiece, py::arg("texts"), py::kw_only(),
             py::arg("add_special_tokens") = false, py::arg("num_threads") = py::none(),
             "Encode each text, on up to num_threads native threads (default: every core this process may use)")
        .def("count_batch", &count_batch_wordpiece, py::arg("texts"), py::kw_only(),
             py::arg("add_special_tokens") = false, py::arg("num_threads") = py::none(),
             "Count the tokens of each text, on up to num_threads native threads (default: every core this "
             "process may use)");
}
