// vellum_core.Encoding and vellum_core.Tokenizer: HuggingFace tokenizers' Tokenizer
// face over the one encode pipeline (tokenizer/pipeline/tokenizer.h).
//
// Invariants: an Encoding holds its native result whole and builds each Python list
// only when that attribute is read, so reading ids costs one list of ids. Offsets are
// byte ranges natively; for a str input they are given as character offsets into it, as
// HF gives them. Truncation and padding live in the Python object and are copied into
// each call under the interpreter lock, so changing them never races a call that runs
// without it. A Tokenizer pickles as the JSON it was built from plus those settings.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "main/arguments.h"
#include "main/bindings.h"
#include "main/id_list.h"
#include "tokenizer/loaders/file_bytes.h"
#include "tokenizer/loaders/tokenizer_json.h"
#include "tokenizer/loaders/sentencepiece_pipeline.h"
#include "tokenizer/pipeline/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

// What the signatures call a text and a batch of inputs; the values are read by hand.
class TextArg : public py::object {
public:
    using py::object::object;
    // Accepting any object here lets a wrongly typed argument through pybind11's own matching, so
    // that input_of refuses it with a message that names the argument or the batch item.
    static bool check_(py::handle) { return true; }
};
class OptionalTextArg : public py::object {
public:
    using py::object::object;
    static bool check_(py::handle) { return true; }
};
// Keeps py::sequence's own check, so an iterator is refused before encode_batch runs. A str
// passes, being a sequence itself, which is why encode_batch tests for it.
class EncodeInputs : public py::sequence {
public:
    using py::sequence::sequence;
};

}  // namespace vellum::python

// This and the two specializations below give the text pybind11 prints for these argument types in
// signatures and docstrings. They have to stand before bind_tokenizer, where the signatures are
// instantiated.
template <>
struct pybind11::detail::handle_type_name<vellum::python::TextArg> {
    static constexpr auto name = const_name("str | bytes | bytearray");
};
template <>
struct pybind11::detail::handle_type_name<vellum::python::OptionalTextArg> {
    static constexpr auto name = const_name("str | bytes | bytearray | None");
};
template <>
struct pybind11::detail::handle_type_name<vellum::python::EncodeInputs> {
    static constexpr auto name = const_name(
        "collections.abc.Sequence[str | bytes | bytearray | tuple[str | bytes | bytearray, str | bytes | bytearray]]");
};

namespace vellum::python {

namespace {

using Offsets = py::typing::List<py::typing::Tuple<py::int_, py::int_>>;
using OptionalInts = py::typing::List<py::typing::Optional<py::int_>>;
using Ints = py::typing::List<py::int_>;
using Settings = py::typing::Optional<py::typing::Dict<py::str, py::typing::Union<py::int_, py::str, py::none>>>;

// Lists built with the C API: these run once per token of inputs of megabytes.
py::list new_list(std::size_t size) {
    // The slots start out null, and the callers fill them with PyList_SET_ITEM, which takes over a
    // reference and checks nothing. If making an item throws halfway, the list is released with
    // its remaining null slots, which CPython allows. Until it is full, the list must not reach
    // Python code.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// Turns the C API's null result into the C++ exception that carries the pending Python error. Call
// it directly after the API call, while that error is still set.
PyObject* checked(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return object;
}

// A new reference to the int `value`: below the id table's bound, the immortal object the
// id lists share (id_list.h), so that lists of offsets and word indices cost a table read
// per item.
PyObject* int_object(std::size_t value) {
#if VELLUM_IMMORTAL_INTS
    // The bound is tested before the narrowing to int32_t below. Both ways out give the caller a
    // reference it owns, as PyList_SET_ITEM and PyTuple_SET_ITEM need, and a null table simply
    // falls through to an ordinary int.
    if (value < id_list_detail::kTableIds) {
        PyObject** table = id_list_detail::int_table();
        if (table != nullptr) {
            PyObject* found = table[value];
            if (found == nullptr) found = checked(id_list_detail::make_int(table, static_cast<int32_t>(value)));
            return Py_NewRef(found);
        }
    }
#endif
    return checked(PyLong_FromSize_t(value));
}

// The cyclic collector paused while a list of many new tuples is built: each batch of
// allocations would otherwise start a collection that walks the growing list again.
class CollectorPause {
public:
    // PyGC_Disable returns whether the collector was running, so a pause inside another pause, or
    // in a program that had turned collection off, leaves it off at the end. The destructor also
    // restores it when building the list throws.
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    // A copy would turn the collector on again when it is destroyed, while the first pause still
    // needs it off.
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// Maps the native "no value", any negative number, to None: {-1, 0, 0, 1} becomes [None, 0, 0, 1].
template <class T>
OptionalInts optional_ints(const std::vector<T>& values) {
    py::list out = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The sign is tested before the cast, since -1 as a size_t would be a huge positive index.
        // Py_None needs its own reference because the list takes one over per slot.
        PyObject* item = values[i] < 0 ? Py_NewRef(Py_None) : int_object(static_cast<std::size_t>(values[i]));
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

// For columns that hold no negative values, such as type ids and masks; a negative would wrap to a
// huge int in the cast to size_t. Use optional_ints where -1 means none.
template <class T>
Ints ints(const std::vector<T>& values) {
    py::list out = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), int_object(static_cast<std::size_t>(values[i])));
    }
    return out;
}

PyObject* new_str(const std::string& bytes) {
    // With "replace", a token that holds only part of a character, as byte-level vocabularies have
    // them, gives U+FFFD instead of an exception. The caller owns the returned reference.
    return checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

// One str per token id, made the first time an Encoding shows that id and shared by every
// Encoding of the tokenizer after; only touched with the interpreter lock held.
class TokenStrings {
public:
    // The last owner may be an Encoding or a Tokenizer, released on whatever thread, so the
    // destructor takes the interpreter lock itself. Once the interpreter is finalized there is
    // nothing left to release the strings to, and they are left alone. Slots that were never
    // filled are null, hence Py_XDECREF.
    ~TokenStrings() {
        if (!Py_IsInitialized()) return;
        py::gil_scoped_acquire lock;
        for (PyObject* s : strings_) Py_XDECREF(s);
    }
    // The str of `token` for `id`: the one kept for the id when it spells the same.
    PyObject* get(int32_t id, const std::string& token) {
        // Negative ids have no slot, and the uncached id changes its spelling with the text it
        // covers, so a kept str would rarely match.
        if (id < 0 || id == uncached) return new_str(token);
        const auto index = static_cast<std::size_t>(id);
        if (index >= strings_.size()) {
            // Bounds the memory one large id can claim, because the vector grows to reach the id:
            // id 5 in an empty table makes six slots. Ids above kMaxCached get a fresh str on each
            // call.
            if (index > kMaxCached) return new_str(token);
            strings_.resize(index + 1, nullptr);
        }
        // If new_str throws, the slot stays null and the next call tries again.
        if (strings_[index] == nullptr) strings_[index] = new_str(token);
        // A model may spell a token by the text it covers (Unigram's unknown token).
        Py_ssize_t size = 0;
        // The returned buffer belongs to the cached str, so it must not be freed or kept past it.
        // The comparison is on bytes: a token that is the single byte FF was cached as U+FFFD,
        // three bytes in UTF-8, so it differs from its own cached str and gets a fresh one.
        const char* cached = PyUnicode_AsUTF8AndSize(strings_[index], &size);
        if (cached == nullptr) throw py::error_already_set();
        if (static_cast<std::size_t>(size) != token.size() || std::memcmp(cached, token.data(), token.size()) != 0) {
            return new_str(token);
        }
        return Py_NewRef(strings_[index]);
    }

    // The str of `id` as the tokenizer spells it ("" for an id it lacks).
    PyObject* of_id(int32_t id) {
        // An id whose str is already kept costs one table read and no vocabulary lookup. Otherwise
        // the vocabulary's spelling goes through get, which keeps it for next time if the id may
        // be cached. The cast comes first, but its result is used only after id >= 0 has been
        // tested.
        const auto index = static_cast<std::size_t>(id);
        if (id >= 0 && index < strings_.size() && strings_[index] != nullptr) return Py_NewRef(strings_[index]);
        const std::string* token = tokenizer ? tokenizer->id_to_token(id) : nullptr;
        return get(id, token != nullptr ? *token : std::string());
    }

    // The id whose token is spelled as the text it covers (a Unigram model's unknown).
    int32_t uncached = -1;
    std::shared_ptr<const Tokenizer> tokenizer;  // whose ids these are; an Encoding may outlive its Tokenizer

private:
    // 2^22 is 4,194,304. That id itself still gets a slot, so the table ends at 4,194,305
    // pointers, about 32 MiB where a pointer takes 8 bytes.
    static constexpr std::size_t kMaxCached = std::size_t{1} << 22;
    std::vector<PyObject*> strings_;
};

// One input text as the offsets refer to it: whether it was a str, and for a str the
// character index of every byte, built on first use.
class TextIndex {
public:
    TextIndex(std::string bytes, bool is_str) : bytes_(std::move(bytes)), is_str_(is_str) {}

    // Turns a byte range into a character range, widened to whole characters. For "aé b" the bytes
    // map to characters 0, 1, 1, 2, 3. Bytes (1, 3) give (1, 2), and so does (2, 3), which holds
    // only the second byte of "é". Texts given as bytes keep their byte range and never build the
    // index.
    std::pair<std::size_t, std::size_t> char_range(std::size_t start, std::size_t end) {
        if (!is_str_) return {start, end};
        build();
        // A position at or past the end of the text maps to the character count, so an empty range
        // at the end of "aé b", bytes (5, 5), gives (4, 4).
        const auto at = [&](std::size_t byte) { return byte < chars_.size() ? chars_[byte] : total_; };
        const std::size_t first = at(start);
        // The end comes from the last byte inside the range, plus one. Looking up `end` itself
        // would go wrong inside a character: in "aé b", bytes (1, 2) would give the empty range
        // (1, 1) instead of (1, 2).
        return {first, end > start ? at(end - 1) + 1 : first};
    }

private:
    void build() {
        if (built_) return;
        built_ = true;
        bool ascii = true;
        // In a pure ASCII text each byte is one character, so the loop below can store the byte
        // positions as they are.
        for (const char c : bytes_) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        total_ = 0;
        chars_.resize(bytes_.size());
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            // A str's UTF-8 is valid: each byte that is not a continuation starts a character.
            if (!ascii && i > 0 && (static_cast<unsigned char>(bytes_[i]) & 0xC0) != 0x80) ++total_;
            // In a text that is not ASCII, total_ is at this point the index of the current
            // character, not yet a count. Byte 0 belongs to character 0 without being counted,
            // which is why the test above asks for i > 0.
            chars_[i] = static_cast<uint32_t>(ascii ? i : total_);
        }
        // After the loop total_ is the index of the last character, so the count is one more: "aé"
        // ends at index 1 and has 2 characters. For ASCII the count is the byte length, 0 for an
        // empty text.
        total_ = ascii ? bytes_.size() : (bytes_.empty() ? 0 : total_ + 1);
    }

    std::string bytes_;
    bool is_str_;
    bool built_ = false;
    std::size_t total_ = 0;
    std::vector<uint32_t> chars_;
};

// What an Encoding needs from its inputs after the call has returned. An Encoding and its
// overflowing parts share one Texts, so a character index built for one of them serves the others
// too.
struct Texts {
    TextIndex first;
    std::optional<TextIndex> second;
    std::shared_ptr<TokenStrings> strings;
};

class PyEncoding {
public:
    PyEncoding(Encoding encoding, std::shared_ptr<Texts> texts)
        : encoding_(std::move(encoding)), texts_(std::move(texts)) {}

    const Encoding& native() const { return encoding_; }

    // Builds the (start, end) tuples, converting each native byte range through the TextIndex of
    // the input the token came from. Tokens with a negative sequence id belong to no input and
    // keep their native range.
    Offsets offsets() {
        // Declared before the list, so collection stays paused for as long as the tuples are being
        // made.
        const CollectorPause pause;
        py::list out = new_list(encoding_.size());
        PyObject* last_end = nullptr;  // borrowed from the tuple that holds it
        std::size_t last_end_value = 0;
        for (std::size_t i = 0; i < encoding_.size(); ++i) {
            const TokenOffsets o = encoding_.offsets[i];
            std::pair<std::size_t, std::size_t> range{o.start, o.end};
            if (texts_) {
                // An encoding without a sequence id for this position is taken to come from the
                // first input.
                const int32_t sequence = i < encoding_.sequence_ids.size() ? encoding_.sequence_ids[i] : 0;
                // Offsets count from the start of their own input, so a token of the pair has to
                // be looked up in the second text's index.
                if (sequence == 1 && texts_->second) {
                    range = texts_->second->char_range(o.start, o.end);
                } else if (sequence >= 0) {
                    range = texts_->first.char_range(o.start, o.end);
                }
            }
            PyObject* pair = checked(PyTuple_New(2));
            // The list takes the tuple over before its items exist. If making an int throws,
            // releasing the list releases the half-filled tuple as well.
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), pair);
            // A token mostly starts where the one before ended: that int is shared.
            PyTuple_SET_ITEM(pair, 0, last_end != nullptr && range.first == last_end_value ? Py_NewRef(last_end)
                                                                                          : int_object(range.first));
            // The tuple set on the next line owns this int and the list owns the tuple, so the
            // borrowed pointer stays valid for the next round. With ranges (0, 5) and (5, 6), the
            // second tuple's start is the first one's end object.
            last_end = int_object(range.second);
            last_end_value = range.second;
            PyTuple_SET_ITEM(pair, 1, last_end);
        }
        return out;
    }

    // Gives the token strings from one of two sources: the ids alone when the native result
    // carries no strings of matching length, otherwise the strings it carries. Both go through the
    // shared TokenStrings where possible, so a repeated token costs a reference instead of a new
    // str.
    py::typing::List<py::str> tokens() const {
        py::list out = new_list(encoding_.size());
        if (encoding_.tokens.size() != encoding_.size()) {
            // Spelled by the ids (encoding.h).
            for (std::size_t i = 0; i < encoding_.size(); ++i) {
                // This branch reads texts_ and its strings without a test, so a PyEncoding whose
                // tokens are spelled by ids must be given both, as encode and encode_batch do.
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), texts_->strings->of_id(encoding_.ids[i]));
            }
            return out;
        }
        // Positions with attention mask 0 are padding, spelled by the pad_token setting, which the
        // caller may choose freely. They bypass the cache, so that a pad_token unlike the
        // vocabulary's spelling of pad_id is never kept as that id's str.
        const bool masked = encoding_.attention_mask.size() == encoding_.size();
        for (std::size_t i = 0; i < encoding_.size(); ++i) {
            const std::string& token = encoding_.tokens[i];
            PyObject* item = texts_ && texts_->strings && (!masked || encoding_.attention_mask[i] != 0)
                                 ? texts_->strings->get(encoding_.ids[i], token)
                                 : new_str(token);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
        }
        return out;
    }

    py::typing::List<PyEncoding> overflowing() const {
        py::list out;
        // Each read copies the parts into new Encoding objects, so two reads give equal but
        // distinct objects. They share texts_ because their offsets refer to the same inputs as
        // this encoding's.
        for (const Encoding& part : encoding_.overflowing) out.append(py::cast(PyEncoding(part, texts_)));
        return out;
    }

private:
    Encoding encoding_;
    std::shared_ptr<Texts> texts_;
};

const char* direction_name(Direction d) { return d == Direction::right ? "right" : "left"; }

// Accepts exactly the two names direction_name writes, so that settings survive the trip through
// the dicts and back. Anything else raises ValueError, with the name quoted by repr.
Direction direction_of(const std::string& name) {
    if (name == "right") return Direction::right;
    if (name == "left") return Direction::left;
    throw py::value_error("direction must be \"right\" or \"left\", not " + py::repr(py::str(name)).cast<std::string>());
}

// The counterpart of strategy_of: a strategy added to one has to be added to the other, or a
// pickled tokenizer could not be rebuilt with it.
const char* strategy_name(Truncation::Strategy s) {
    switch (s) {
        case Truncation::Strategy::longest_first: return "longest_first";
        case Truncation::Strategy::only_first: return "only_first";
        case Truncation::Strategy::only_second: return "only_second";
    }
    // Reached only by a value outside the three enumerators above.
    return "longest_first";
}

Truncation::Strategy strategy_of(const std::string& name) {
    if (name == "longest_first") return Truncation::Strategy::longest_first;
    if (name == "only_first") return Truncation::Strategy::only_first;
    if (name == "only_second") return Truncation::Strategy::only_second;
    throw py::value_error("strategy must be \"longest_first\", \"only_first\" or \"only_second\", not " +
                          py::repr(py::str(name)).cast<std::string>());
}

// The dict is both what the `truncation` property shows and what pickling stores. rebuild reads
// these same keys, so renaming one here breaks unpickling.
Settings truncation_dict(const std::optional<Truncation>& t) {
    if (!t) return py::none();
    py::dict d;
    d["max_length"] = t->max_length;
    d["stride"] = t->stride;
    d["strategy"] = strategy_name(t->strategy);
    d["direction"] = direction_name(t->direction);
    return std::move(d);
}

Settings padding_dict(const std::optional<Padding>& p) {
    if (!p) return py::none();
    py::dict d;
    // Both arms must be py::object for the conditional to have one type. An unset length becomes
    // None, which rebuild casts back to an empty optional.
    d["length"] = p->length ? py::object(py::int_(*p->length)) : py::none();
    d["pad_to_multiple_of"] = p->pad_to_multiple_of ? py::object(py::int_(*p->pad_to_multiple_of)) : py::none();
    d["pad_id"] = p->pad_id;
    d["pad_token"] = p->pad_token;
    d["pad_type_id"] = p->pad_type_id;
    d["direction"] = direction_name(p->direction);
    return std::move(d);
}

class PyTokenizer {
public:
    // `json` may also be the bytes of a SentencePiece .model file, told apart by content.
    explicit PyTokenizer(std::string json, bool model_file_allowed = true) : json_(std::move(json)) {
        // The content test runs only where a model file is allowed: from_str turns it off and
        // always parses JSON, while from_file and rebuild leave it on.
        TokenizerConfig config = model_file_allowed && looks_like_sentencepiece_model(json_)
                                 ? read_sentencepiece_tokenizer(json_)
                                 : read_tokenizer_json(json_);
        // The settings are copied out before config is moved into the Tokenizer, since a
        // moved-from config can no longer be relied on for them. From here on the object's own
        // copies are what options hands to each call.
        truncation_ = config.truncation;
        padding_ = config.padding;
        core_ = std::make_shared<const Tokenizer>(std::move(config));
        // -1 stands for a model without such a token. TokenStrings::get already turns negative ids
        // away from the cache, so -1 excludes no real id.
        strings_->uncached = core_->surface_token_id().value_or(-1);
        // TokenStrings shares ownership of the core, so an Encoding can still spell its ids after
        // its Tokenizer has been released.
        strings_->tokenizer = core_;
    }

    static PyTokenizer from_file(const std::string& path) {
        std::string contents;
        // A file that cannot be read raises ValueError here, not OSError.
        if (!read_file(path, contents)) {
            throw py::value_error("cannot open the tokenizer file " + text_for_message(path));
        }
        return PyTokenizer(std::move(contents));
    }

    const Tokenizer& core() const { return *core_; }
    const std::string& json() const { return json_; }
    const std::shared_ptr<TokenStrings>& strings() const { return strings_; }

    // Returns copies, not references: once the result is built, enable_truncation or no_padding on
    // another thread changes later calls only.
    EncodeOptions options(bool add_special_tokens) const {
        return EncodeOptions{add_special_tokens, truncation_, padding_};
    }

    std::optional<Truncation> truncation_;
    std::optional<Padding> padding_;

private:
    std::string json_;
    std::shared_ptr<const Tokenizer> core_;
    // Created before the constructor body runs, which fills in its fields. Copies of a PyTokenizer
    // share the one cache.
    std::shared_ptr<TokenStrings> strings_ = std::make_shared<TokenStrings>();
};

// A str, bytes or bytearray argument as the pipeline reads it.
struct Input {
    Text text;
    bool is_str = false;
};

// Reads one argument and turns a refusal into a Python exception that names it through `what`,
// "sequence" or "inputs[3]" for instance.
Input input_of(const py::handle& object, const char* what) {
    Input input;
    // Recorded before the text is taken, because it decides the error as well as the kind of
    // offsets. A str that is refused, such as one holding a lone surrogate, which UTF-8 cannot
    // encode, is a ValueError; an object of another type is a TypeError.
    input.is_str = PyUnicode_Check(object.ptr());
    if (!input.text.take(object.ptr())) {
        if (input.is_str) throw py::value_error(std::string(what) + " is not valid UTF-8 text");
        throw py::type_error(std::string(what) + " must be str, bytes or bytearray, not " + Py_TYPE(object.ptr())->tp_name);
    }
    return input;
}

// Works in three steps: read the arguments and settings, run the native encoding through
// unlocked_from, then pack the result with copies of the texts. The lambda in the middle must
// touch no Python object, as it may run without the interpreter lock.
PyEncoding encode(const PyTokenizer& self, const TextArg& sequence, const OptionalTextArg& pair, bool add_special_tokens) {
    const Input first = input_of(sequence, "sequence");
    std::optional<Input> second;
    if (!pair.is_none()) second = input_of(pair, "pair");
    const EncodeOptions options = self.options(add_special_tokens);
    // Lives outside the lambda because the core receives its address. The null pointer passed when
    // there is no pair keeps "no pair" apart from an empty pair text.
    std::string_view pair_bytes = second ? second->text.bytes() : std::string_view();
    // Both texts count towards the size compared with kUnlockedFromBytes, so a short sequence with
    // a long pair is judged by the sum.
    const std::size_t size = first.text.size() + pair_bytes.size();
    Encoding encoding = unlocked_from(size, kUnlockedFromBytes, [&] {
        return self.core().encode(first.text.bytes(), second ? &pair_bytes : nullptr, options);
    });
    // The texts are copied, so offsets read much later do not depend on the caller's object, which
    // for a bytearray may have changed since.
    auto texts = std::make_shared<Texts>(
        Texts{TextIndex(std::string(first.text.bytes()), first.is_str), std::nullopt, self.strings()});
    if (second) texts->second.emplace(std::string(pair_bytes), second->is_str);
    return PyEncoding(std::move(encoding), std::move(texts));
}

// Passes the same options as encode, so truncation and padding set on the tokenizer are handed to
// the count as well.
std::size_t count(const PyTokenizer& self, const TextArg& sequence, bool add_special_tokens) {
    const Input first = input_of(sequence, "sequence");
    const EncodeOptions options = self.options(add_special_tokens);
    return unlocked_from(first.text.size(), kUnlockedFromBytes,
                         [&] { return self.core().count(first.text.bytes(), nullptr, options); });
}

py::typing::List<PyEncoding> encode_batch(const PyTokenizer& self, const EncodeInputs& inputs, bool add_special_tokens,
                      std::optional<long long> num_threads) {
    // A str is a sequence of one-character strs, so "abc" would otherwise be encoded as three
    // inputs without any error.
    if (PyUnicode_Check(inputs.ptr()) || PyBytes_Check(inputs.ptr())) {
        throw py::type_error("inputs must be a list of texts or pairs of texts, not one text");
    }
    const std::size_t threads = batch_threads(num_threads);
    const std::size_t n = inputs.size();
    // Sized once and never grown: the views below are taken from the Text objects in these
    // vectors, which therefore must not move.
    std::vector<Input> firsts(n);
    std::vector<std::optional<Input>> seconds(n);
    // Holds a reference to each input while the lock is released. Another thread may change the
    // caller's list meanwhile, and a sequence may create its items on access, so the list alone
    // does not keep them alive.
    std::vector<py::object> keep;
    keep.reserve(n);
    std::vector<std::pair<std::string_view, std::optional<std::string_view>>> views(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object item = inputs[i];
        const std::string where = "inputs[" + std::to_string(i) + "]";
        // A list counts as a pair just like a tuple, so ["a", "b"] as an item is one input with
        // two texts. Any other length raises ValueError naming the item.
        if (py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item)) {
            py::sequence two = item;
            if (two.size() != 2) throw py::value_error(where + " must be a text or a pair of two texts");
            firsts[i] = input_of(two[0], where.c_str());
            seconds[i] = input_of(two[1], where.c_str());
            keep.push_back(two[0]);
            keep.push_back(two[1]);
        } else {
            firsts[i] = input_of(item, where.c_str());
        }
        // Moved last, since the branches above still read `item`.
        keep.push_back(std::move(item));
        // Taken from the Text in its final place in the vector, not from the temporary that
        // input_of returned.
        views[i].first = firsts[i].text.bytes();
        if (seconds[i]) views[i].second = seconds[i]->text.bytes();
    }
    const EncodeOptions options = self.options(add_special_tokens);
    std::vector<Encoding> encodings;
    {
        // Released whatever the batch size, unlike in encode. The block works on views, options
        // and native results only, and the lock is taken back at its end, also when encode_batch
        // throws, before Python objects are created again.
        py::gil_scoped_release release;
        encodings = self.core().encode_batch(views, options, threads);
    }
    py::list out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each input gets its own Texts, but the whole batch shares the tokenizer's one
        // TokenStrings, so a token repeated across inputs can be a single str.
        auto texts = std::make_shared<Texts>(
            Texts{TextIndex(std::string(views[i].first), firsts[i].is_str), std::nullopt, self.strings()});
        if (seconds[i]) texts->second.emplace(std::string(*views[i].second), seconds[i]->is_str);
        out[i] = py::cast(PyEncoding(std::move(encodings[i]), std::move(texts)));
    }
    return out;
}

py::str decoded(const std::string& bytes) {
    // Invalid UTF-8 becomes U+FFFD, as HF's lossy conversion has it.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Copies the ids out of any Python iterable, so that decoding can run on native data alone. An
// item that does not convert to a 64-bit integer throws, and nothing is decoded.
std::vector<int32_t> ids_of(const py::handle& sequence) {
    std::vector<int32_t> ids;
    for (const py::handle item : py::iter(sequence)) {
        const long long id = item.cast<long long>();
        // Ids no vocabulary has are left out by decoding, as the peer leaves them out.
        ids.push_back(id < 0 || id > INT32_MAX ? -1 : static_cast<int32_t>(id));
    }
    return ids;
}

using IdsArg = py::typing::Iterable<py::int_>;

py::str decode(const PyTokenizer& self, const IdsArg& ids_argument, bool skip_special_tokens) {
    const std::vector<int32_t> ids = ids_of(ids_argument);
    // The threshold counts ids here, not bytes, because the size of the text is unknown until it
    // is decoded.
    const std::string bytes = unlocked_from(ids.size(), kUnlockedFromIds,
                                            [&] { return self.core().decode(ids, skip_special_tokens); });
    return decoded(bytes);
}

PyTokenizer rebuild(const std::string& json, const py::object& truncation, const py::object& padding);

py::tuple state_of(const PyTokenizer& self) {
    // The order must match the parameters of _rebuild_tokenizer, which receives this tuple as its
    // arguments. The source goes out as bytes because it may be a binary .model file, which is not
    // valid text.
    return py::make_tuple(py::bytes(self.json()), truncation_dict(self.truncation_), padding_dict(self.padding_));
}

void enable_truncation(PyTokenizer& self, std::size_t max_length, std::size_t stride, const std::string& strategy,
                       const std::string& direction) {
    // Both names are converted before the assignment, so an unknown one raises and leaves the
    // earlier settings in force.
    self.truncation_ = Truncation{max_length, stride, strategy_of(strategy), direction_of(direction)};
}

void enable_padding(PyTokenizer& self, const std::string& direction, int64_t pad_id, int64_t pad_type_id,
                    const std::string& pad_token, std::optional<std::size_t> length,
                    std::optional<std::size_t> pad_to_multiple_of) {
    // The parameters are 64 bits wide so that out-of-range numbers arrive here and get this
    // message. The largest values accepted are 2147483647 for pad_id and 4294967295 for
    // pad_type_id.
    if (pad_id < 0 || pad_id > INT32_MAX) throw py::value_error("pad_id must be a token id");
    if (pad_type_id < 0 || pad_type_id > UINT32_MAX) throw py::value_error("pad_type_id must fit 32 bits");
    // Filled in as a local and moved into place at the end, so a bad direction leaves the earlier
    // padding unchanged.
    Padding padding;
    padding.direction = direction_of(direction);
    padding.pad_id = static_cast<int32_t>(pad_id);
    padding.pad_type_id = static_cast<uint32_t>(pad_type_id);
    padding.pad_token = pad_token;
    padding.length = length;
    padding.pad_to_multiple_of = pad_to_multiple_of;
    self.padding_ = std::move(padding);
}

// Rebuilds a pickled tokenizer: the source is parsed again, then the pickled settings replace
// whatever the source itself asked for.
PyTokenizer rebuild(const std::string& json, const py::object& truncation, const py::object& padding) {
    PyTokenizer tokenizer(json);
    // The constructor has just loaded the settings written in the source. Without these resets, a
    // tokenizer pickled after no_truncation or no_padding would come back with them switched on
    // again.
    tokenizer.truncation_.reset();
    tokenizer.padding_.reset();
    if (!truncation.is_none()) {
        const py::dict t = truncation;
        // Goes through the same function as a call from Python, so the pickled names and numbers
        // are checked in the same way.
        enable_truncation(tokenizer, t["max_length"].cast<std::size_t>(), t["stride"].cast<std::size_t>(),
                          t["strategy"].cast<std::string>(), t["direction"].cast<std::string>());
    }
    if (!padding.is_none()) {
        const py::dict p = padding;
        enable_padding(tokenizer, p["direction"].cast<std::string>(), p["pad_id"].cast<int64_t>(),
                       p["pad_type_id"].cast<int64_t>(), p["pad_token"].cast<std::string>(),
                       p["length"].cast<std::optional<std::size_t>>(),
                       p["pad_to_multiple_of"].cast<std::optional<std::size_t>>());
    }
    return tokenizer;
}

}  // namespace

// Encoding is registered before Tokenizer, so that the signatures pybind11 writes for encode and
// encode_batch can show its Python name instead of the C++ type.
void bind_tokenizer(py::module_& module) {
    py::class_<PyEncoding>(module, "Encoding",
                           "The result of Tokenizer.encode: the tokens of one input (or one pair of inputs) "
                           "with their offsets, masks and type ids")
        .def_property_readonly(
            "ids", [](const PyEncoding& e) { return to_list(e.native().ids); }, "The token ids")
        .def_property_readonly(
            "tokens", &PyEncoding::tokens,
            "The tokens, as the vocabulary spells them")
        .def_property_readonly("offsets", &PyEncoding::offsets,
                               "Each token's (start, end) in its input: characters for a str, bytes otherwise")
        .def_property_readonly(
            "type_ids", [](const PyEncoding& e) { return ints(e.native().type_ids); }, "The type id of each token")
        .def_property_readonly(
            "attention_mask", [](const PyEncoding& e) { return ints(e.native().attention_mask); },
            "1 for each token, 0 for padding")
        .def_property_readonly(
            "special_tokens_mask", [](const PyEncoding& e) { return ints(e.native().special_tokens_mask); },
            "1 for each token the post-processor or padding added")
        .def_property_readonly(
            "word_ids", [](const PyEncoding& e) { return optional_ints(e.native().word_ids); },
            "The index of the word each token came from, None for added ones")
        .def_property_readonly(
            "sequence_ids", [](const PyEncoding& e) { return optional_ints(e.native().sequence_ids); },
            "0 or 1 for the input each token came from, None for added ones")
        .def_property_readonly("overflowing", &PyEncoding::overflowing,
                               "What truncation cut off, as encodings of the same length")
        .def("__len__", [](const PyEncoding& e) { return e.native().size(); })
        .def("__repr__", [](const PyEncoding& e) {
            return "Encoding(num_tokens=" + std::to_string(e.native().size()) + ")";
        });

    py::class_<PyTokenizer>(module, "Tokenizer",
                            "A tokenizer.json's whole pipeline, with HuggingFace tokenizers' Tokenizer interface")
        .def_static("from_file", &PyTokenizer::from_file, py::arg("path"), "Load a tokenizer.json file, or a SentencePiece .model file (told apart by its content)")
        .def_static(
            "from_str", [](const std::string& json) { return PyTokenizer(json, false); }, py::arg("json"),
            "Build a tokenizer from the text of a tokenizer.json")
        .def("encode", &encode, py::arg("sequence"), py::arg("pair") = py::none(), py::kw_only(),
             py::arg("add_special_tokens") = true, "Encode a text, or a pair of texts, into an Encoding")
        .def("encode_batch", &encode_batch, py::arg("inputs"), py::kw_only(), py::arg("add_special_tokens") = true,
             py::arg("num_threads") = py::none(),
             "Encode each input (a text or a pair of texts), on up to num_threads native threads (default: every "
             "core this process may use)")
        .def("count", &count, py::arg("sequence"), py::kw_only(), py::arg("add_special_tokens") = true,
             "The number of tokens encode would give, without building the Encoding")
        .def("decode", &decode, py::arg("ids"), py::kw_only(), py::arg("skip_special_tokens") = true,
             "Decode token ids into a text")
        .def(
            "decode_batch",
            [](const PyTokenizer& self, const py::typing::Iterable<IdsArg>& sequences, bool skip_special_tokens) {
                py::typing::List<py::str> out;
                for (const py::handle ids : sequences) {
                    // Each item is borrowed without a type check; one that is not iterable fails
                    // inside decode, when ids_of asks for its iterator. Each list is measured on
                    // its own against decode's threshold.
                    out.append(decode(self, py::reinterpret_borrow<IdsArg>(ids), skip_special_tokens));
                }
                return out;
            },
            py::arg("sequences"), py::kw_only(), py::arg("skip_special_tokens") = true,
            "Decode each list of token ids into a text")
        .def(
            "token_to_id",
            [](const PyTokenizer& self, const std::string& token) { return self.core().token_to_id(token); },
            py::arg("token"), "The id of a token, or None")
        .def(
            "id_to_token",
            [](const PyTokenizer& self, long long id) -> std::optional<std::string> {
                // Checked before the cast, because 4294967296 narrowed to 32 bits would be 0 and
                // would answer with the token of id 0.
                if (id < 0 || id > INT32_MAX) return std::nullopt;
                const std::string* token = self.core().id_to_token(static_cast<int32_t>(id));
                // The core's pointer is null for an id without a token, which becomes None;
                // otherwise the string is copied out of the tokenizer.
                return token != nullptr ? std::optional<std::string>(*token) : std::nullopt;
            },
            py::arg("id"), "The token of an id, or None")
        .def(
            "get_vocab",
            [](const PyTokenizer& self, bool with_added_tokens) {
                py::typing::Dict<py::str, py::int_> out;
                for (const auto& [token, id] : self.core().vocabulary(with_added_tokens)) {
                    out[py::str(token)] = id;
                }
                return out;
            },
            py::arg("with_added_tokens") = true, "The vocabulary, token to id")
        .def(
            "get_vocab_size",
            [](const PyTokenizer& self, bool with_added_tokens) { return self.core().vocab_size(with_added_tokens); },
            py::arg("with_added_tokens") = true, "The size of the vocabulary")
        .def("enable_truncation", &enable_truncation, py::arg("max_length"), py::kw_only(), py::arg("stride") = 0,
             py::arg("strategy") = "longest_first", py::arg("direction") = "right",
             "Truncate every encoding to max_length tokens")
        .def(
            "no_truncation", [](PyTokenizer& self) { self.truncation_.reset(); }, "Stop truncating")
        .def("enable_padding", &enable_padding, py::arg("direction") = "right", py::arg("pad_id") = 0,
             py::arg("pad_type_id") = 0, py::arg("pad_token") = "[PAD]", py::arg("length") = py::none(),
             py::arg("pad_to_multiple_of") = py::none(),
             "Pad every encoding to length tokens, or a batch to its longest")
        .def(
            "no_padding", [](PyTokenizer& self) { self.padding_.reset(); }, "Stop padding")
        .def_property_readonly(
            "truncation", [](const PyTokenizer& self) { return truncation_dict(self.truncation_); },
            "The truncation settings, or None")
        .def_property_readonly(
            "padding", [](const PyTokenizer& self) { return padding_dict(self.padding_); },
            "The padding settings, or None")
        .def("__reduce__", [module](const PyTokenizer& self) {
            // Pickle stores a function by its module and name, so _rebuild_tokenizer has to stay
            // reachable under that name for existing pickles to load. It is looked up when an
            // object is pickled, which is why it can be defined after this class.
            return py::make_tuple(module.attr("_rebuild_tokenizer"), state_of(self));
        });

    module.def(
        "_rebuild_tokenizer",
        [](const py::bytes& json, const py::object& truncation, const py::object& padding) {
            // Copies the bytes as they are, without decoding, so a .model file survives intact and
            // is recognised by its content again.
            return rebuild(std::string(json), truncation, padding);
        },
        py::arg("json"), py::arg("truncation"), py::arg("padding"));
}

}  // namespace vellum::python
