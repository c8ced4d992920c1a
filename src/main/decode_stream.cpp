// DecodeStream for the Python tokenizers: decode_stream() on each returns one, and its
// step(id) gives the text an id completes, as ids arrive from a model. The native
// stream (tokenizer/stream/decode_stream.h) is told how an id's bytes are found; the
// Python object keeps the tokenizer alive for as long as the stream reads it.
//
// step is called once per generated id, so its call costs more than its work: the type
// is a plain CPython type whose step takes its one argument directly (METH_O), read as
// pybind11 reads an int, without pybind11's dispatch. Python code cannot construct one
// (no tp_new); the tokenizers hand them out.
//
// The type is a static one, as a C extension's types are: it lives as long as the
// process, so a stream holds no reference to it (its dealloc does not release one, and
// its traverse does not visit it).

#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "main/bindings.h"
#include "main/decode_stream.h"
#include "tokenizer/stream/decode_stream.h"
#include "tokenizer/tokenizer.h"

namespace py = pybind11;

namespace vellum::python {

namespace {

// A step's text is the same whenever its id comes in the same state (decode_stream.h):
// once a stream has given something, the texts of steps that leave nothing waiting are
// kept under (waiting bytes, id), so that a repeated id, or a repeated completion of a
// character cut between ids, costs no new str. A key has two slots it may sit in; the
// table starts small and grows with the texts it has had to keep, to at most 16,384
// slots (256 KiB), which stays in a core's cache beside the texts.
//
// The streams of one tokenizer share one table (shared_texts below), since their steps
// give the same texts: a server's later streams find the texts of the earlier ones.
// Every use holds the interpreter lock.
class TextCache {
public:
    TextCache() : slots_(kFirstSlots) {}
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    ~TextCache() {
        for (Slot& slot : slots_) Py_XDECREF(slot.text);
    }

    static uint64_t key(uint32_t waiting, int32_t id) noexcept {
        return (uint64_t{waiting} << 32) | static_cast<uint32_t>(id);
    }

    // A borrowed reference to the kept text of `key`, or null.
    PyObject* find(uint64_t key) const noexcept {
        const std::size_t at = index(key);
        if (slots_[at].key == key && slots_[at].text != nullptr) return slots_[at].text;
        const Slot& other = slots_[at ^ 1];
        return other.key == key ? other.text : nullptr;
    }

    void keep(uint64_t key, PyObject* text) {
        // Texts kept over and over, each pushing another out, grow the table too.
        if (++keeps_ * 2 >= slots_.size() && slots_.size() < kMostSlots) grow();
        put(key, text);
    }

private:
    static constexpr std::size_t kFirstSlots = 256;
    static constexpr std::size_t kMostSlots = std::size_t{1} << 14;
    struct Slot {
        PyObject* text = nullptr;  // the cache's own reference
        uint64_t key = 0;
    };

    std::size_t index(uint64_t key) const noexcept { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }

    // Into the first free one of the key's two slots, else in place of the first.
    void put(uint64_t key, PyObject* text) {
        const std::size_t at = index(key);
        Slot& slot = slots_[at].text == nullptr || slots_[at].key == key ? slots_[at]
                     : slots_[at ^ 1].text == nullptr || slots_[at ^ 1].key == key ? slots_[at ^ 1]
                                                                                   : slots_[at];
        Py_XSETREF(slot.text, Py_NewRef(text));
        slot.key = key;
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 4);
        old.swap(slots_);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
        keeps_ = 0;
        for (Slot& slot : old) {
            if (slot.text == nullptr) continue;
            put(slot.key, slot.text);
            ++keeps_;
            Py_DECREF(slot.text);  // put took a reference of its own
        }
    }

    std::vector<Slot> slots_;  // a power of two of them
    unsigned shift_ = 64 - std::countr_zero(kFirstSlots);
    std::size_t keeps_ = 0;
};

// The table of each (tokenizer, native object, kind of stream), made with its first
// stream and dropped when the tokenizer goes (a weak reference's callback). The
// registry is never destroyed: its tables hold strs, which must not be freed after
// the interpreter has ended.
struct SharedKey {
    PyObject* owner;
    const void* native;
    int kind;
    auto operator<=>(const SharedKey&) const = default;
};

struct SharedEntry {
    std::shared_ptr<TextCache> texts;
    PyObject* watch;  // a weak reference to the owner, whose callback drops the entry
};

std::map<SharedKey, SharedEntry>& registry() {
    static auto* entries = new std::map<SharedKey, SharedEntry>();
    return *entries;
}

PyObject* forget_owner(PyObject*, PyObject* watch) {
    auto& entries = registry();
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.watch == watch) {
            Py_DECREF(it->second.watch);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef forget_owner_definition = {"_forget_decode_texts", forget_owner, METH_O, nullptr};

// The shared table, or one of the stream's own when the owner takes no weak reference.
std::shared_ptr<TextCache> shared_texts(py::handle owner, const void* native, int kind) {
    const SharedKey key{owner.ptr(), native, kind};
    auto& entries = registry();
    if (const auto found = entries.find(key); found != entries.end()) return found->second.texts;
    auto texts = std::make_shared<TextCache>();
    static PyObject* callback = PyCFunction_New(&forget_owner_definition, nullptr);
    PyObject* watch = callback == nullptr ? nullptr : PyWeakref_NewRef(owner.ptr(), callback);
    if (watch == nullptr) {
        PyErr_Clear();
        return texts;
    }
    entries.emplace(key, SharedEntry{texts, watch});
    return texts;
}

struct StreamObject {
    PyObject_HEAD
    PyObject* owner;                        // the tokenizer whose tables the source reads
    vellum::DecodeStream* stream;           // owned
    TextCache* texts;                       // the table `holds` holds
    std::shared_ptr<TextCache>* holds;      // owned
};

// An id as the other members read one: an int (or an object with __index__, or a
// number other than a float that converts) in the 32-bit range; false with TypeError
// set otherwise.
bool read_id(PyObject* argument, int32_t& id) {
    if (PyLong_CheckExact(argument) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(argument))) {
        const Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(argument));
        if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
            id = static_cast<int32_t>(value);
            return true;
        }
    } else {
        py::detail::make_caster<int32_t> caster;
        if (caster.load(argument, true)) {
            id = py::detail::cast_op<int32_t>(caster);
            return true;
        }
        PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError, "step() takes an id, an int in -2147483648..2147483647, not %R", argument);
    return false;
}

bool live(const StreamObject* object) {
    if (object->stream != nullptr) return true;
    PyErr_SetString(PyExc_ValueError, "this DecodeStream was cleared with its tokenizer");
    return false;
}

PyObject* text_or_none(const std::string& text) {
    if (text.empty()) Py_RETURN_NONE;
    // Valid UTF-8 by the stream's invariant.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* stream_step(PyObject* self, PyObject* argument) {
    int32_t id = 0;
    if (!read_id(argument, id)) return nullptr;
    auto* object = reinterpret_cast<StreamObject*>(self);
    if (!live(object)) return nullptr;
    vellum::DecodeStream& stream = *object->stream;
    const bool keeps = !stream.first();
    const uint64_t key = TextCache::key(stream.waiting(), id);
    if (keeps) {
        if (PyObject* kept = object->texts->find(key)) {
            stream.replay();
            return Py_NewRef(kept);
        }
    }
    try {
        PyObject* result = text_or_none(stream.step(id));
        if (keeps && result != nullptr && result != Py_None && !stream.pending()) object->texts->keep(key, result);
        return result;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* stream_flush(PyObject* self, PyObject*) {
    auto* object = reinterpret_cast<StreamObject*>(self);
    if (!live(object)) return nullptr;
    try {
        const std::string rest = object->stream->flush();
        return PyUnicode_DecodeUTF8(rest.data(), static_cast<Py_ssize_t>(rest.size()), nullptr);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<StreamObject*>(self)->owner);
    return 0;
}

// The stream goes before its tokenizer may: the source points into it. A stream
// cleared by the collector (in a cycle through a subclass's attribute) refuses steps.
int stream_clear(PyObject* self) {
    auto* object = reinterpret_cast<StreamObject*>(self);
    delete object->stream;
    object->stream = nullptr;
    delete object->holds;
    object->holds = nullptr;
    object->texts = nullptr;
    Py_CLEAR(object->owner);
    return 0;
}

void stream_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    stream_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef stream_methods[] = {
    {"step", stream_step, METH_O,
     "step(self: vellum_core.DecodeStream, arg0: typing.SupportsInt | typing.SupportsIndex) -> str | None\n\n"
     "The text that this id completes, or None while a character is incomplete (or the id gives nothing)"},
    {"flush", stream_flush, METH_NOARGS,
     "flush(self: vellum_core.DecodeStream) -> str\n\nThe rest of the text, an incomplete character as U+FFFD"},
    {nullptr, nullptr, 0, nullptr},
};

// Filled in by bind_decode_stream, before PyType_Ready.
PyTypeObject stream_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

}  // namespace

StreamResult new_decode_stream(py::handle owner, const void* native, int kind, vellum::PieceSource source) {
    auto stream = std::make_unique<vellum::DecodeStream>(std::move(source));
    auto holds = std::make_unique<std::shared_ptr<TextCache>>(shared_texts(owner, native, kind));
    auto* object = PyObject_GC_New(StreamObject, &stream_type);
    if (object == nullptr) throw py::error_already_set();
    object->owner = py::reinterpret_borrow<py::object>(owner).release().ptr();
    object->stream = stream.release();
    object->texts = holds->get();
    object->holds = holds.release();
    PyObject_GC_Track(object);
    return py::reinterpret_steal<StreamResult>(reinterpret_cast<PyObject*>(object));
}

namespace {

// ids of the special tokens, for a stream that skips them.
std::vector<int32_t> special_ids(const vellum::BPETokenizer& tokenizer) {
    std::vector<int32_t> ids;
    for (const vellum::AddedToken& token : tokenizer.special_tokens()) {
        if (token.special) ids.push_back(token.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

StreamResult bpe_stream(py::handle self, bool skip_special_tokens) {
    const auto* tokenizer = &self.cast<const vellum::BPETokenizer&>();
    std::vector<int32_t> skipped;
    if (skip_special_tokens) skipped = special_ids(*tokenizer);
    return new_decode_stream(self, tokenizer, skip_special_tokens ? 1 : 0,
                             [tokenizer, skipped = std::move(skipped)](int32_t id, bool, std::string& out) {
        if (!skipped.empty() && std::binary_search(skipped.begin(), skipped.end(), id)) return false;
        const auto token = tokenizer->token_bytes(id);
        if (!token) return false;
        out.append(*token);
        return true;
    });
}

StreamResult wordpiece_stream(py::handle self, bool skip_special_tokens) {
    const auto* tokenizer = &self.cast<const vellum::WordPieceTokenizer&>();
    return new_decode_stream(self, tokenizer, skip_special_tokens ? 1 : 0,
                             [tokenizer, skip_special_tokens](int32_t id, bool first, std::string& out) {
        return tokenizer->append_piece(id, first, skip_special_tokens, out);
    });
}

// The tokenizer's own instance arrives as `self`; a reference to the native object is
// taken from it, and the stream holds the instance.
template <class Tokenizer, StreamResult (*Make)(py::handle, bool)>
StreamResult make_stream(const Tokenizer& tokenizer, bool skip_special_tokens) {
    const py::object self = py::cast(&tokenizer, py::return_value_policy::reference);
    return Make(self, skip_special_tokens);
}

}  // namespace

void bind_decode_stream(py::module_& module) {
    stream_type.tp_name = "vellum_core.DecodeStream";
    stream_type.tp_basicsize = sizeof(StreamObject);
    stream_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    stream_type.tp_methods = stream_methods;
    stream_type.tp_traverse = stream_traverse;
    stream_type.tp_clear = stream_clear;
    stream_type.tp_dealloc = stream_dealloc;
    if (PyType_Ready(&stream_type) < 0) throw py::error_already_set();
    module.add_object("DecodeStream", py::handle(reinterpret_cast<PyObject*>(&stream_type)));

    auto bpe = py::reinterpret_borrow<py::class_<vellum::BPETokenizer>>(module.attr("BPETokenizer"));
    bpe.def("decode_stream", &make_stream<vellum::BPETokenizer, &bpe_stream>, py::kw_only(),
            py::arg("skip_special_tokens") = false,
            "A stream that decodes ids one at a time: its steps and flush give decode(ids, errors=\"replace\"), "
            "without the special tokens if skip_special_tokens");
    auto wordpiece = py::reinterpret_borrow<py::class_<vellum::WordPieceTokenizer>>(module.attr("WordPieceTokenizer"));
    wordpiece.def("decode_stream", &make_stream<vellum::WordPieceTokenizer, &wordpiece_stream>, py::kw_only(),
                  py::arg("skip_special_tokens") = false,
                  "A stream that decodes ids one at a time: its steps and flush give "
                  "decode(ids, skip_special_tokens=skip_special_tokens), invalid UTF-8 replaced");
}

}  // namespace vellum::python
