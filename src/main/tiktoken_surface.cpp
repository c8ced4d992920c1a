// tiktoken's surface on BPETokenizer: the members of tiktoken's Encoding, with their
// meanings and their errors. Ids without a token are refused here with KeyError, as
// tiktoken refuses them, where decode skips them.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/arguments.h"
#include "main/batch_results.h"
#include "main/bindings.h"
#include "main/id_list.h"
#include "main/id_sequence.h"
#include "main/text_result.h"
#include "tokenizer/batch.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

namespace {

// A text for encode_ordinary: as Text, but a str that has no UTF-8 form (a lone
// surrogate) is mended as tiktoken mends it: surrogate pairs joined, lone ones U+FFFD.
struct OrdinaryText {
    py::object mended;  // keeps the mended str alive
    Text text;
};

// What a str that has no UTF-8 form becomes.
py::object mended_text(py::handle text) {
    return text.attr("encode")("utf-16", "surrogatepass").attr("decode")("utf-16", "replace");
}

// A str or bytes that names one token.
struct TokenText : Text {};

}  // namespace

}  // namespace vellum::python

template <>
struct pybind11::detail::type_caster<vellum::python::OrdinaryText> {
    PYBIND11_TYPE_CASTER(vellum::python::OrdinaryText, const_name("str"));
    bool load(handle source, bool) {
        if (!source) return false;
        if (value.text.take(source.ptr())) return true;
        if (!PyUnicode_Check(source.ptr())) return false;
        value.mended = vellum::python::mended_text(source);
        return value.text.take(value.mended.ptr());
    }
};

template <>
struct pybind11::detail::type_caster<vellum::python::TokenText> {
    PYBIND11_TYPE_CASTER(vellum::python::TokenText, const_name("str | bytes"));
    bool load(handle source, bool) { return source && value.take(source.ptr()); }
};

namespace vellum::python {

namespace {

using vellum::BPETokenizer;

[[noreturn]] void raise_key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_unknown_id(int32_t id) { raise_key_error(py::str(std::to_string(id))); }

[[noreturn]] void raise_invalid_for_decoding(int32_t id) {
    raise_key_error(py::str("Invalid token for decoding: " + std::to_string(id)));
}

py::bytes bytes_of(std::string_view bytes) {
    return py::bytes(bytes.data(), bytes.size());
}

// The list of item(0) .. item(count - 1), each a py::object. It is made only once every
// item exists: making one may run Python code (an errors handler, a collection's
// finalizers, a thread switch in them) that walks every list, which must never see an
// empty slot.
template <class Item>
py::list whole_list(std::size_t count, Item&& item) {
    batch_detail::ItemRefs items(count);
    for (std::size_t i = 0; i < count; ++i) items.set(i, item(i).release().ptr());
    return items.to_list();
}

std::string_view token_of(const BPETokenizer& tokenizer, int32_t id) {
    const auto token = tokenizer.token_bytes(id);
    if (!token) raise_unknown_id(id);
    return *token;
}

int eot_token(const BPETokenizer& tokenizer) {
    static constexpr std::string_view kEndOfText = "<|endoftext|>";
    for (const vellum::AddedToken& token : tokenizer.special_tokens()) {
        if (token.content == kEndOfText) return token.id;
    }
    raise_key_error(py::str(kEndOfText.data(), kEndOfText.size()));
}

py::typing::Set<py::str> special_tokens_set(const BPETokenizer& tokenizer) {
    py::set names;
    for (const vellum::AddedToken& token : tokenizer.special_tokens()) names.add(py::str(token.content));
    return py::reinterpret_steal<py::typing::Set<py::str>>(names.release());
}

py::typing::List<int> encode_ordinary(const BPETokenizer& tokenizer, const OrdinaryText& argument) {
    const std::string_view text = argument.text.bytes();
    return to_list(unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.encode(text); }));
}

// encode_batch without special tokens, on the texts mended as encode_ordinary mends
// them.
py::typing::List<py::typing::List<int>> encode_ordinary_batch(const BPETokenizer& tokenizer, const TextSequence& texts,
                                                              std::optional<long long> num_threads) {
    TextSequence batch = texts;
    PyObject* const given = texts.ptr();
    if (!PyUnicode_Check(given) && !PyBytes_Check(given) && !PyByteArray_Check(given) && PySequence_Check(given)) {
        // The texts in the order iterating gives them, as encode_batch reads them (a
        // pandas Series by position, not by label), in a list of this call's own, which
        // no other code can change while the mending runs.
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(given));
        if (!items) throw py::error_already_set();
        bool mended = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject* const item = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
            if (PyUnicode_Check(item) && PyUnicode_AsUTF8AndSize(item, nullptr) == nullptr) {
                PyErr_Clear();
                items[i] = mended_text(item);
                mended = true;
            }
        }
        if (mended) batch = py::reinterpret_borrow<TextSequence>(items);
    }
    // As encode_batch runs with no special tokens allowed or refused.
    return encode_all(batch, num_threads, [&](const Text& text) { return tokenizer.encode(text.bytes()); });
}

int encode_single_token(const BPETokenizer& tokenizer, const TokenText& argument) {
    const std::string_view bytes = argument.bytes();
    if (const auto id = tokenizer.token_id(bytes)) return *id;
    raise_key_error(bytes_of(bytes));
}

py::bytes decode_bytes(const BPETokenizer& tokenizer, const IdSequence& tokens) {
    const std::vector<int32_t>& ids = tokens.ids;
    std::string bytes;
    const std::size_t stop =
        unlocked_from(ids.size(), kUnlockedFromIds, [&] { return tokenizer.decode_known(ids, bytes); });
    if (stop < ids.size()) raise_invalid_for_decoding(ids[stop]);
    return bytes_of(bytes);
}

// Any int: one beyond the ids' range has no token either.
py::bytes decode_single_token_bytes(const BPETokenizer& tokenizer, long long token) {
    if (token < INT32_MIN || token > INT32_MAX) raise_key_error(py::str(std::to_string(token)));
    return bytes_of(token_of(tokenizer, static_cast<int32_t>(token)));
}

// One call's bytes objects, one per distinct id as far as the slots go: bytes are
// immutable, so equal tokens can share one, and a text's ids repeat a lot. A slot
// another id wants is handed over to it.
class TokenBytesCache {
public:
    explicit TokenBytesCache(std::size_t ids)
        : slots_(ids > 64 ? std::min<std::size_t>(kMaxSlots, std::bit_ceil(ids / 4)) : 1) {}
    TokenBytesCache(const TokenBytesCache&) = delete;
    TokenBytesCache& operator=(const TokenBytesCache&) = delete;
    ~TokenBytesCache() {
        for (const Slot& slot : slots_) Py_XDECREF(slot.value);
    }

    // A new reference to the bytes of `id`, whose token is `token`.
    PyObject* take(int32_t id, std::string_view token) {
        Slot& slot = slots_[static_cast<uint32_t>(id) & (slots_.size() - 1)];
        if (slot.value == nullptr || slot.id != id) {
            Py_CLEAR(slot.value);
            slot.value = PyBytes_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size()));
            if (slot.value == nullptr) throw py::error_already_set();
            slot.id = id;
        }
        Py_INCREF(slot.value);
        return slot.value;
    }

private:
    static constexpr std::size_t kMaxSlots = 16384;
    struct Slot {
        PyObject* value = nullptr;  // the cache's own reference
        int32_t id = 0;
    };
    std::vector<Slot> slots_;  // a power of two of them
};

py::typing::List<py::bytes> decode_tokens_bytes(const BPETokenizer& tokenizer, const IdSequence& tokens) {
    const std::vector<int32_t>& ids = tokens.ids;
    TokenBytesCache cache(ids.size());
    py::list list = whole_list(ids.size(), [&](std::size_t i) {
        return py::reinterpret_steal<py::object>(cache.take(ids[i], token_of(tokenizer, ids[i])));
    });
    return py::reinterpret_steal<py::typing::List<py::bytes>>(list.release());
}

// tiktoken's offsets: each token's is the number of characters before it, counted as
// the bytes that start a character; a token that starts inside a character gets that
// character's offset.
py::typing::Tuple<py::str, py::typing::List<int>> decode_with_offsets(const BPETokenizer& tokenizer,
                                                                      const IdSequence& tokens) {
    const std::vector<int32_t>& ids = tokens.ids;
    std::vector<int32_t> offsets(ids.size());
    std::string bytes;
    bytes.reserve(ids.size() * 4);
    int64_t characters = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string_view token = token_of(tokenizer, ids[i]);
        const bool inside = !token.empty() && (static_cast<unsigned char>(token[0]) & 0xC0) == 0x80;
        offsets[i] = static_cast<int32_t>(std::max<int64_t>(0, characters - (inside ? 1 : 0)));
        for (const char byte : token) characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
        bytes.append(token);
    }
    py::str text = text_of(bytes, "strict");
    return py::make_tuple(text, to_list(offsets));
}

// The batch's id lists, read as single ones are, each by position.
std::vector<std::vector<int32_t>> id_batch(const IdBatch& batch) {
    if (PyUnicode_Check(batch.ptr()) || PyBytes_Check(batch.ptr())) {
        throw py::type_error(std::string("batch must be a sequence of id sequences, not one ") +
                             Py_TYPE(batch.ptr())->tp_name);
    }
    const Py_ssize_t size = PySequence_Size(batch.ptr());
    if (size < 0) throw py::error_already_set();
    std::vector<std::vector<int32_t>> lists(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(batch.ptr(), i));
        if (!item) throw py::error_already_set();
        py::detail::make_caster<IdSequence> caster;
        if (!caster.load(item, true)) {
            throw py::type_error("batch[" + std::to_string(i) + "] is " + Py_TYPE(item.ptr())->tp_name +
                                 ", not a sequence of int");
        }
        lists[static_cast<std::size_t>(i)] = std::move(py::detail::cast_op<IdSequence&>(caster).ids);
    }
    return lists;
}

struct KnownBytes {
    std::string bytes;
    std::size_t stop = 0;  // the first id without a token, or the list's size
};

// Every list's bytes, on the batch threads; KeyError for the first list, in order, with
// an id without a token.
std::vector<KnownBytes> batch_bytes(const BPETokenizer& tokenizer, const std::vector<std::vector<int32_t>>& lists,
                                    std::optional<long long> num_threads) {
    const std::size_t threads = batch_threads(num_threads);
    std::vector<KnownBytes> results;
    {
        py::gil_scoped_release release;
        results = vellum::map_batch(lists, threads, [&](const std::vector<int32_t>& ids) {
            KnownBytes known;
            known.stop = tokenizer.decode_known(ids, known.bytes);
            return known;
        });
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (results[i].stop < lists[i].size()) raise_invalid_for_decoding(lists[i][results[i].stop]);
    }
    return results;
}

py::typing::List<py::str> decode_batch(const BPETokenizer& tokenizer, const IdBatch& batch,
                                       const std::string& errors, std::optional<long long> num_threads) {
    const auto lists = id_batch(batch);
    const auto results = batch_bytes(tokenizer, lists, num_threads);
    py::list texts = whole_list(results.size(), [&](std::size_t i) { return text_of(results[i].bytes, errors); });
    return py::reinterpret_steal<py::typing::List<py::str>>(texts.release());
}

py::typing::List<py::bytes> decode_bytes_batch(const BPETokenizer& tokenizer, const IdBatch& batch,
                                               std::optional<long long> num_threads) {
    const auto lists = id_batch(batch);
    const auto results = batch_bytes(tokenizer, lists, num_threads);
    py::list all = whole_list(results.size(), [&](std::size_t i) { return bytes_of(results[i].bytes); });
    return py::reinterpret_steal<py::typing::List<py::bytes>>(all.release());
}

py::typing::List<py::bytes> token_byte_values(const BPETokenizer& tokenizer) {
    const std::vector<std::string> tokens = tokenizer.ordinary_token_bytes();
    py::list all = whole_list(tokens.size(), [&](std::size_t i) { return bytes_of(tokens[i]); });
    return py::reinterpret_steal<py::typing::List<py::bytes>>(all.release());
}

}  // namespace

void bind_tiktoken_surface(py::module_& module) {
    auto cls = py::reinterpret_borrow<py::class_<BPETokenizer>>(module.attr("BPETokenizer"));
    cls.def_property_readonly(
           "n_vocab", [](const BPETokenizer& tokenizer) { return tokenizer.max_token_value() + 1; },
           "max_token_value + 1 (0 while nothing is loaded)")
        .def_property_readonly("max_token_value", &BPETokenizer::max_token_value,
                               "The largest id of any token, special tokens included (-1 while nothing is loaded)")
        .def_property_readonly("eot_token", &eot_token, "The id of <|endoftext|>; KeyError when there is none")
        .def_property_readonly("special_tokens_set", &special_tokens_set, "The names of the special tokens")
        .def("encode_ordinary", &encode_ordinary, py::arg("text"),
             "Encode without special tokens; a lone surrogate becomes U+FFFD, as tiktoken mends it")
        .def("encode_ordinary_batch", &encode_ordinary_batch, py::arg("text"), py::kw_only(),
             py::arg("num_threads") = py::none(), "encode_ordinary of each text, on the batch threads")
        .def("encode_single_token", &encode_single_token, py::arg("text_or_bytes"),
             "The id of the token with these bytes, special tokens included; KeyError when there is none")
        .def("decode_bytes", &decode_bytes, py::arg("tokens"),
             "The tokens' bytes joined; KeyError for an id without a token")
        .def("decode_single_token_bytes", &decode_single_token_bytes, py::arg("token"),
             "One token's bytes; KeyError for an id without a token")
        .def("decode_tokens_bytes", &decode_tokens_bytes, py::arg("tokens"),
             "Each token's bytes; KeyError for an id without a token")
        .def("decode_with_offsets", &decode_with_offsets, py::arg("tokens"),
             "The text and each token's offset in it, in characters; a token that starts inside a character "
             "gets that character's offset")
        .def("decode_batch", &decode_batch, py::arg("batch"), py::kw_only(), py::arg("errors") = "replace",
             py::arg("num_threads") = py::none(), "The text of each id list, on the batch threads")
        .def("decode_bytes_batch", &decode_bytes_batch, py::arg("batch"), py::kw_only(),
             py::arg("num_threads") = py::none(), "The bytes of each id list, on the batch threads")
        .def("token_byte_values", &token_byte_values,
             "The bytes of every ordinary token, special tokens left out, in byte order");
}

}  // namespace vellum::python
