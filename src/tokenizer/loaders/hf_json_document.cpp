#include "tokenizer/loaders/hf_json_document.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace vellum {

namespace {

using nlohmann::json;
using Kind = HfJsonDocument::MergeEntry::Kind;

// Builds a small document from parser events, like the library's own builder, for the
// parts kept whole (pre_tokenizer, decoder).
class TreeBuilder {
public:
    bool active() const { return !open_.empty(); }

    void start(json* target) { target_ = target; }

    void key(std::string&& name) { key_ = std::move(name); }

    void value(json&& value) { place(std::move(value)); }

    void open(json&& container) { open_.push_back(place(std::move(container))); }

    void close() { open_.pop_back(); }

private:
    json* place(json&& value) {
        if (open_.empty()) {
            *target_ = std::move(value);
            return target_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];  // a repeated name overwrites: the last one wins
        slot = std::move(value);
        return &slot;
    }

    json* target_ = nullptr;
    std::vector<json*> open_;
    std::string key_;
};

// Members of an object are visited in name order, and a repeated name keeps only its
// last value: the indices 0..size-1, whose names name_of(i) gives, in that order.
template <class NameOf>
std::vector<uint32_t> name_order(std::size_t size, NameOf name_of) {
    std::vector<uint32_t> order(size);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const int by_name = name_of(a).compare(name_of(b));
        return by_name != 0 ? by_name < 0 : a < b;  // equal names in file order
    });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && name_of(order[k + 1]) == name_of(order[k])) continue;
        order[kept++] = order[k];
    }
    order.resize(kept);
    return order;
}

std::vector<uint32_t> file_order(std::size_t size) {
    std::vector<uint32_t> order(size);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

enum class Role { document, model, vocab_object, vocab_array, merges_object, merges_array, merge_pair };

struct Frame {
    Role role;
    std::string key;        // the pending member name, in objects
    std::size_t index = 0;  // the next position, in arrays
};

// Receives the parser's events (nlohmann's SAX interface) and keeps what the loader
// reads; everything else is skipped without being stored.
class Capture {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit Capture(HfJsonDocument& document) : document_(document) {}

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) { return scalar(json(value)); }
    bool binary(binary_t& value) { return scalar(json(std::move(value))); }

    // Merge strings are kept as text, without a document value around them.
    bool string(string_t& value) {
        if (skip_depth_ > 0 || builder_.active() || frames_.empty()) return scalar(json(std::move(value)));
        Frame& frame = frames_.back();
        if (frame.role == Role::merge_pair) {
            HfJsonDocument::MergeEntry& entry = document_.merges.back();
            if (frame.index == 0) entry.text = std::move(value);
            if (frame.index == 1) entry.second = std::move(value);
            ++frame.index;
            return true;
        }
        if (frame.role != Role::merges_array && frame.role != Role::merges_object) {
            return scalar(json(std::move(value)));
        }
        HfJsonDocument::MergeEntry& entry = add_merge();
        entry.kind = Kind::text;
        entry.text = std::move(value);
        return true;
    }

    bool key(string_t& name) {
        if (skip_depth_ > 0) return true;
        if (builder_.active()) {
            builder_.key(std::move(name));
        } else {
            frames_.back().key = std::move(name);
        }
        return true;
    }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        throw error;
    }

private:
    // Where the next value stands, and so what it is.
    enum class Slot {
        ignore, top, model, vocab, merges, vocab_entry, merges_entry, pair_part, pre_tokenizer, decoder
    };

    Slot slot() const {
        if (frames_.empty()) return Slot::top;
        const Frame& frame = frames_.back();
        switch (frame.role) {
            case Role::document:
                if (frame.key == "model") return Slot::model;
                if (frame.key == "pre_tokenizer") return Slot::pre_tokenizer;
                if (frame.key == "decoder") return Slot::decoder;
                return Slot::ignore;
            case Role::model:
                if (frame.key == "vocab") return Slot::vocab;
                if (frame.key == "merges") return Slot::merges;
                return Slot::ignore;
            case Role::vocab_object:
            case Role::vocab_array:
                return Slot::vocab_entry;
            case Role::merges_object:
            case Role::merges_array:
                return Slot::merges_entry;
            case Role::merge_pair:
                return Slot::pair_part;
        }
        return Slot::ignore;
    }

    // The member name of the value that arrives next in an object frame (each name goes
    // with one value), or its position in an array frame.
    std::string next_name() {
        Frame& frame = frames_.back();
        if (frame.role == Role::vocab_array || frame.role == Role::merges_array) {
            return std::to_string(frame.index++);
        }
        return std::move(frame.key);
    }

    HfJsonDocument::VocabEntry& add_vocab(json&& value) {
        document_.vocab.push_back({next_name(), std::move(value)});
        return document_.vocab.back();
    }

    HfJsonDocument::MergeEntry& add_merge() {
        if (frames_.back().role == Role::merges_object) merge_names_.push_back(next_name());
        document_.merges.emplace_back();
        return document_.merges.back();
    }

    bool scalar(json&& value) {
        if (skip_depth_ > 0) return true;
        if (builder_.active()) {
            builder_.value(std::move(value));
            return true;
        }
        switch (slot()) {
            case Slot::top:  // not an object: nothing is loaded
            case Slot::ignore:
                break;
            case Slot::model:  // not an object: nothing of it is loaded
                reset_model();
                break;
            case Slot::vocab:  // a single value gives one entry of empty name; null none
                reset_vocab(true);
                if (!value.is_null()) {
                    document_.vocab.push_back({"", std::move(value)});
                    document_.vocab_order = {0};
                }
                break;
            case Slot::merges:  // a single value is itself the one element; null none
                reset_merges(true);
                if (!value.is_null()) {
                    document_.merges.emplace_back().value = std::move(value);
                    document_.merges_order = {0};
                }
                break;
            case Slot::vocab_entry:
                add_vocab(std::move(value));
                break;
            case Slot::merges_entry:
                add_merge().value = std::move(value);
                break;
            case Slot::pair_part:  // not a string: the array is no pair
                frames_.back().index = kNotAPair;
                break;
            case Slot::pre_tokenizer:
                document_.pre_tokenizer = std::move(value);
                break;
            case Slot::decoder:
                document_.decoder = std::move(value);
                break;
        }
        return true;
    }

    bool open(json&& container) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (builder_.active()) {
            builder_.open(std::move(container));
            return true;
        }
        const bool object = container.is_object();
        switch (slot()) {
            case Slot::top:
                document_.is_object = object;
                if (object) frames_.push_back({Role::document, {}});
                else skip_depth_ = 1;
                break;
            case Slot::model:
                reset_model();
                if (object) frames_.push_back({Role::model, {}});
                else skip_depth_ = 1;
                break;
            case Slot::vocab:
                reset_vocab(true);
                frames_.push_back({object ? Role::vocab_object : Role::vocab_array, {}});
                break;
            case Slot::merges:
                reset_merges(true);
                frames_.push_back({object ? Role::merges_object : Role::merges_array, {}});
                break;
            case Slot::vocab_entry:  // only its type counts
                add_vocab(std::move(container));
                skip_depth_ = 1;
                break;
            case Slot::merges_entry:
                add_merge().value = std::move(container);
                if (object) skip_depth_ = 1;  // only its type counts
                else frames_.push_back({Role::merge_pair, {}});
                break;
            case Slot::pair_part:
                frames_.back().index = kNotAPair;
                skip_depth_ = 1;
                break;
            case Slot::pre_tokenizer:
                builder_.start(&document_.pre_tokenizer);
                builder_.open(std::move(container));
                break;
            case Slot::decoder:
                builder_.start(&document_.decoder);
                builder_.open(std::move(container));
                break;
            case Slot::ignore:
                skip_depth_ = 1;
                break;
        }
        return true;
    }

    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (builder_.active()) {
            builder_.close();
            return true;
        }
        const Frame& frame = frames_.back();
        switch (frame.role) {
            case Role::vocab_object:
                document_.vocab_order = name_order(document_.vocab.size(), [&](uint32_t i) {
                    return std::string_view(document_.vocab[i].name);
                });
                break;
            case Role::vocab_array:
                document_.vocab_order = file_order(document_.vocab.size());
                break;
            case Role::merges_object:
                document_.merges_order = name_order(merge_names_.size(), [&](uint32_t i) {
                    return std::string_view(merge_names_[i]);
                });
                break;
            case Role::merges_array:
                document_.merges_order = file_order(document_.merges.size());
                break;
            case Role::merge_pair:
                if (frame.index == 2) document_.merges.back().kind = Kind::pair;
                break;
            case Role::document:
            case Role::model:
                break;
        }
        frames_.pop_back();
        return true;
    }

    // A repeated member replaces what an earlier one gave.
    void reset_model() {
        reset_vocab(false);
        reset_merges(false);
    }
    void reset_vocab(bool present) {
        document_.vocab.clear();
        document_.vocab_order.clear();
        document_.has_vocab = present;
    }
    void reset_merges(bool present) {
        document_.merges.clear();
        document_.merges_order.clear();
        merge_names_.clear();
        document_.has_merges = present;
    }

    // Parts counted in a merge_pair frame once anything but a string turns up.
    static constexpr std::size_t kNotAPair = 3;

    HfJsonDocument& document_;
    std::vector<Frame> frames_;
    std::vector<std::string> merge_names_;  // member names, when "merges" is an object
    std::size_t skip_depth_ = 0;
    TreeBuilder builder_;
};

}  // namespace

HfJsonDocument parse_hf_json(const std::string& text) {
    HfJsonDocument document;
    Capture capture(document);
    json::sax_parse(text.begin(), text.end(), &capture, json::input_format_t::json,
                    /*strict=*/false, /*ignore_comments=*/false);
    return document;
}

}  // namespace vellum
