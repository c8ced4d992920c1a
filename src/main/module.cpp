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
#include "main/arguments.h"
#include "main/batch_results.h"
#include "main/bindings.h"
#include "main/disallowed_special.h"
#include "main/id_sequence.h"
#include "main/special_tokens.h"
#include "main/text_result.h"
#include "main/id_list.h"
#include "tokenizer/batch.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace {

using vellum::python::AllowedSpecialArg;
using vellum::python::encode_all;
using vellum::python::allowed_special_of;
using vellum::python::batch_texts;
using vellum::python::batch_threads;
using vellum::python::check_disallowed;
using vellum::python::DisallowedSpecialArg;
using vellum::python::IdSequence;
using vellum::python::BatchTexts;
using vellum::python::kUnlockedFromBytes;
using vellum::python::kUnlockedFromIds;
using vellum::python::Text;
using vellum::python::TextSequence;
using vellum::python::unlocked_from;
using vellum::python::to_list;

template <class Tokenizer>
std::size_t count(const Tokenizer& tokenizer, std::string_view text) {
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.count(text); });
}

template <class Tokenizer>
std::string decode(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
    return unlocked_from(ids.size(), kUnlockedFromIds, [&] { return tokenizer.decode(ids); });
}

// `errors` as bytes.decode takes it; "strict" raises UnicodeDecodeError, as the
// conversion of a plain string result does.
py::str decode_bpe(const vellum::BPETokenizer& tokenizer, const IdSequence& ids, const std::string& errors) {
    return vellum::python::text_of(decode(tokenizer, ids.ids), errors);
}

py::str decode_wordpiece(const vellum::WordPieceTokenizer& tokenizer, const IdSequence& ids,
                         bool skip_special_tokens) {
    const std::string text = unlocked_from(ids.size(), kUnlockedFromIds,
                                           [&] { return tokenizer.decode(ids.ids, skip_special_tokens); });
    return vellum::python::text_of(text, "strict");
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

py::typing::List<int> encode_bpe(const vellum::BPETokenizer& tokenizer, const Text& argument,
                                 const AllowedSpecialArg& allowed_special,
                                 const DisallowedSpecialArg& disallowed_special) {
    const std::string_view text = argument.bytes();
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    check_disallowed(tokenizer, text, disallowed_special, allowed);
    if (allowed.none()) {
        return to_list(unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.encode(text); }));
    }
    const auto special = tokenizer.select_special(allowed);
    return to_list(unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.encode(text, special); }));
}

std::size_t count_bpe(const vellum::BPETokenizer& tokenizer, const Text& argument,
                      const AllowedSpecialArg& allowed_special, const DisallowedSpecialArg& disallowed_special) {
    const std::string_view text = argument.bytes();
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    check_disallowed(tokenizer, text, disallowed_special, allowed);
    if (allowed.none()) return count(tokenizer, text);
    const auto special = tokenizer.select_special(allowed);
    return unlocked_from(text.size(), kUnlockedFromBytes, [&] { return tokenizer.count(text, special); });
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

// `one` encodes a single text; the options of the call travel inside it (encode_all,
// main/batch_results.h).
template <class One>
std::vector<std::size_t> count_all(const TextSequence& texts, std::optional<long long> num_threads, One&& one) {
    const std::size_t threads = batch_threads(num_threads);
    const BatchTexts batch = batch_texts(texts);
    return vellum::python::run_unlocked([&] { return vellum::map_batch(batch.texts, threads, one); });
}

// The selection is resolved once, before any text is worked on, so an unknown name fails
// the whole call up front.
py::typing::List<py::typing::List<int>> encode_batch(const vellum::BPETokenizer& tokenizer, const TextSequence& texts,
                                                     const AllowedSpecialArg& allowed_special,
                                                     const DisallowedSpecialArg& disallowed_special,
                                                     std::optional<long long> num_threads) {
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    check_disallowed(tokenizer, texts, disallowed_special, allowed, num_threads);
    if (allowed.none()) {
        return encode_all(texts, num_threads, [&](const Text& text) { return tokenizer.encode(text.bytes()); });
    }
    const auto special = tokenizer.select_special(allowed);
    return encode_all(texts, num_threads, [&](const Text& text) { return tokenizer.encode(text.bytes(), special); });
}

std::vector<std::size_t> count_batch(const vellum::BPETokenizer& tokenizer, const TextSequence& texts,
                                     const AllowedSpecialArg& allowed_special,
                                     const DisallowedSpecialArg& disallowed_special,
                                     std::optional<long long> num_threads) {
    const vellum::AllowedSpecial allowed = allowed_special_of(allowed_special);
    check_disallowed(tokenizer, texts, disallowed_special, allowed, num_threads);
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
             py::arg_v("allowed_special", py::tuple(), "()"), py::arg_v("disallowed_special", py::tuple(), "()"))
        .def("decode", &decode_bpe, py::arg("arg0"), py::pos_only(), py::kw_only(), py::arg("errors") = "strict")
        .def("count", &count_bpe, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg_v("allowed_special", py::tuple(), "()"), py::arg_v("disallowed_special", py::tuple(), "()"))
        .def("is_loaded", &vellum::BPETokenizer::is_loaded)
        .def_property_readonly("special_tokens", &vellum::python::special_tokens_of<vellum::BPETokenizer>,
                               "The known special tokens: name -> id")
        .def("encode_batch", &encode_batch, py::arg("texts"), py::kw_only(),
             py::arg_v("allowed_special", py::tuple(), "()"), py::arg_v("disallowed_special", py::tuple(), "()"),
             py::arg("num_threads") = py::none(),
             "Encode each text, on up to num_threads native threads (default: every core this process may use)")
        .def("count_batch", &count_batch, py::arg("texts"), py::kw_only(),
             py::arg_v("allowed_special", py::tuple(), "()"), py::arg_v("disallowed_special", py::tuple(), "()"),
             py::arg("num_threads") = py::none(),
             "Count the tokens of each text, on up to num_threads native threads (default: every core this "
             "process may use)");

    py::class_<vellum::WordPieceTokenizer>(m, "WordPieceTokenizer")
        .def(py::init(&load_wordpiece), py::arg("vocab_txt_path"), py::kw_only(), py::arg("lowercase") = py::none())
        .def("encode", &encode_wordpiece, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg("add_special_tokens") = false)
        .def("decode", &decode_wordpiece, py::arg("arg0"), py::pos_only(), py::kw_only(),
             py::arg("skip_special_tokens") = true)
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

    // Then the binding files of main/bindings.h, in the order it declares them.
    vellum::python::bind_tiktoken_surface(m);
    vellum::python::bind_wordpiece_vocabulary(m);
    vellum::python::bind_decode_stream(m);
    vellum::python::bind_encodings(m);
    vellum::python::bind_numpy_output(m);
    vellum::python::bind_tokenizer(m);
    vellum::python::bind_encoding_rebuild(m);
    vellum::python::bind_word_cache_limit(m);
}
