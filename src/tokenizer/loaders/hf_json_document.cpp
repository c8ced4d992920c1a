#include "tokenizer/loaders/hf_json_document.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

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

// Each section of the document that the loader reads has a collector of its own, which
// receives the events of one kept member's value, from the event that opens it to the
// one that closes it; the reader below only routes events to them. A collector is a
// plain class with these members, one alternative of Collector below:
//
//   clear()       the object holding the member begins again: back to what an absent
//                 member gives
//   begin(name)   the member `name` begins; a repeated member replaces what an earlier
//                 one gave
//   key(name), scalar(value), open(object), close()
//   text(value)   optional: a collector without it receives a string as a scalar

// A member kept whole, as a small document.
class WholeValue {
public:
    explicit WholeValue(json& target) : target_(target) {}
    void clear() { target_ = json(); }
    void begin(const std::string&) { builder_.start(&target_); }
    void key(std::string&& name) { builder_.key(std::move(name)); }
    void scalar(json&& value) { builder_.value(std::move(value)); }
    void open(bool object) { builder_.open(object ? json::object() : json::array()); }
    void close() { builder_.close(); }

private:
    json& target_;
    TreeBuilder builder_;
};

// Every member of an object that no other collector takes, each kept whole, into one
// object by name.
class OtherMembers {
public:
    explicit OtherMembers(json& target) : target_(target) { target_ = json::object(); }
    void clear() { target_ = json::object(); }
    void begin(const std::string& name) { builder_.start(&target_[name]); }
    void key(std::string&& name) { builder_.key(std::move(name)); }
    void scalar(json&& value) { builder_.value(std::move(value)); }
    void open(bool object) { builder_.open(object ? json::object() : json::array()); }
    void close() { builder_.close(); }

private:
    json& target_;
    TreeBuilder builder_;
};

// The entries of a container member, one level deep: the member name (or position) and
// scalar value of each; a nested container counts by its type alone. A single value is
// one entry of empty name; null is none.
class VocabCollector {
public:
    explicit VocabCollector(HfJsonDocument& document) : document_(document) {}

    void clear() { reset(false); }
    void begin(const std::string&) { reset(true); }

    void key(std::string&& name) {
        if (depth_ == 1) key_ = std::move(name);
    }

    void scalar(json&& value) {
        if (depth_ == 0) {
            if (!value.is_null()) {
                document_.vocab.push_back({"", std::move(value)});
                document_.vocab_order = {0};
            }
        } else if (depth_ == 1) {
            add(std::move(value));
        }
    }

    void open(bool object) {
        if (depth_ == 0) {
            in_array_ = !object;
        } else if (depth_ == 1) {
            add(object ? json::object() : json::array());
        }
        ++depth_;
    }

    void close() {
        if (--depth_ != 0) return;
        if (in_array_) {
            document_.vocab_order = file_order(document_.vocab.size());
        } else {
            document_.vocab_order = name_order(document_.vocab.size(), [&](uint32_t i) {
                return std::string_view(document_.vocab[i].name);
            });
        }
    }

private:
    void reset(bool present) {
        document_.vocab.clear();
        document_.vocab_order.clear();
        document_.has_vocab = present;
        depth_ = 0;
        index_ = 0;
    }

    void add(json&& value) {
        document_.vocab.push_back({in_array_ ? std::to_string(index_++) : std::move(key_), std::move(value)});
    }

    HfJsonDocument& document_;
    std::size_t depth_ = 0;
    bool in_array_ = false;
    std::size_t index_ = 0;
    std::string key_;
};

// The elements of the merges member: strings kept as text, arrays of exactly two strings
// as pairs, anything else as a value whose container only counts by its type. A single
// value is itself the one element; null is none.
class MergesCollector {
public:
    explicit MergesCollector(HfJsonDocument& document) : document_(document) {}

    void clear() { reset(false); }
    void begin(const std::string&) { reset(true); }

    void key(std::string&& name) {
        if (depth_ == 1) key_ = std::move(name);
    }

    void scalar(json&& value) {
        if (depth_ == 0) {
            if (!value.is_null()) {
                document_.merges.emplace_back().value = std::move(value);
                document_.merges_order = {0};
            }
        } else if (depth_ == 1) {
            add().value = std::move(value);
        } else if (depth_ == 2 && pair_) {
            parts_ = kNotAPair;
        }
    }

    void text(std::string&& value) {
        if (depth_ == 1) {
            HfJsonDocument::MergeEntry& entry = add();
            entry.kind = Kind::text;
            entry.text = std::move(value);
        } else if (depth_ == 2 && pair_) {
            HfJsonDocument::MergeEntry& entry = document_.merges.back();
            if (parts_ == 0) entry.text = std::move(value);
            if (parts_ == 1) entry.second = std::move(value);
            if (parts_ < kNotAPair) ++parts_;
        } else {
            scalar(json(std::move(value)));
        }
    }

    void open(bool object) {
        if (depth_ == 0) {
            in_array_ = !object;
        } else if (depth_ == 1) {
            add().value = object ? json::object() : json::array();
            pair_ = !object;
            parts_ = 0;
        } else if (depth_ == 2 && pair_) {
            parts_ = kNotAPair;
        }
        ++depth_;
    }

    void close() {
        --depth_;
        if (depth_ == 1 && pair_) {
            if (parts_ == 2) document_.merges.back().kind = Kind::pair;
            pair_ = false;
        } else if (depth_ == 0) {
            if (in_array_) {
                document_.merges_order = file_order(document_.merges.size());
            } else {
                document_.merges_order = name_order(names_.size(), [&](uint32_t i) {
                    return std::string_view(names_[i]);
                });
            }
        }
    }

private:
    // Parts counted in a pair once anything but a string turns up.
    static constexpr std::size_t kNotAPair = 3;

    void reset(bool present) {
        document_.merges.clear();
        document_.merges_order.clear();
        document_.has_merges = present;
        names_.clear();
        depth_ = 0;
        index_ = 0;
        pair_ = false;
    }

    HfJsonDocument::MergeEntry& add() {
        if (!in_array_) names_.push_back(std::move(key_));
        document_.merges.emplace_back();
        return document_.merges.back();
    }

    HfJsonDocument& document_;
    std::size_t depth_ = 0;
    bool in_array_ = false;
    std::size_t index_ = 0;
    bool pair_ = false;      // the element being read is an array
    std::size_t parts_ = 0;  // strings seen in it
    std::string key_;
    std::vector<std::string> names_;  // member names, when the member is an object
};

using Collector = std::variant<WholeValue, OtherMembers, VocabCollector, MergesCollector>;

// An object of the document that is read member by member: the collector of each kept
// member, one for every other member (or none, to skip them), and the objects inside it
// that are read member by member in turn.
struct Level {
    std::vector<std::pair<std::string_view, Collector>> members;
    std::optional<Collector> others;
    std::vector<std::pair<std::string_view, Level*>> objects;

    Collector* collector_for(std::string_view name) {
        for (auto& [member, collector] : members) {
            if (member == name) return &collector;
        }
        return others ? &*others : nullptr;
    }
    Level* object_for(std::string_view name) const {
        for (const auto& [member, level] : objects) {
            if (member == name) return level;
        }
        return nullptr;
    }
    // Every collector at or below this level goes back to its absent state.
    void clear() {
        const auto clear_one = [](auto& collector) { collector.clear(); };
        for (auto& member : members) std::visit(clear_one, member.second);
        if (others) std::visit(clear_one, *others);
        for (const auto& object : objects) object.second->clear();
    }
};

// Receives the parser's events (nlohmann's SAX interface) and routes each kept member's
// events to its collector; everything else is skipped without being stored.
class Capture {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Capture(HfJsonDocument& document, Level& top) : document_(document), top_(top) {}

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) { return scalar(json(value)); }
    bool binary(binary_t& value) { return scalar(json(std::move(value))); }

    // Strings inside a member reach its collector as text, without a document value
    // around them: merges are mostly strings.
    bool string(string_t& value) {
        if (skip_depth_ > 0) return true;
        if (active_ == nullptr) return scalar(json(std::move(value)));
        std::visit(
            [&](auto& collector) {
                if constexpr (requires { collector.text(std::move(value)); }) {
                    collector.text(std::move(value));
                } else {
                    collector.scalar(json(std::move(value)));
                }
            },
            *active_);
        return true;
    }

    bool key(string_t& name) {
        if (skip_depth_ > 0) return true;
        if (active_ != nullptr) {
            std::visit([&](auto& collector) { collector.key(std::move(name)); }, *active_);
        } else {
            key_ = std::move(name);
        }
        return true;
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        throw error;
    }

private:
    // Hands the value that starts now to the collector of its member, if any.
    bool begin_member() {
        if (levels_.empty()) return false;
        active_ = levels_.back()->collector_for(key_);
        if (active_ == nullptr) return false;
        std::visit([&](auto& collector) { collector.begin(key_); }, *active_);
        active_depth_ = 0;
        return true;
    }

    bool scalar(json&& value) {
        if (skip_depth_ > 0) return true;
        if (active_ == nullptr) {
            // A nested object that is not an object: nothing in it is loaded.
            if (Level* level = nested_level()) {
                level->clear();
                return true;
            }
            if (!begin_member()) return true;
        }
        std::visit([&](auto& collector) { collector.scalar(std::move(value)); }, *active_);
        if (active_depth_ == 0) active_ = nullptr;
        return true;
    }

    bool open(bool object) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (active_ != nullptr) {
            std::visit([&](auto& collector) { collector.open(object); }, *active_);
            ++active_depth_;
            return true;
        }
        if (levels_.empty() && !top_seen_) {
            top_seen_ = true;
            document_.is_object = object;
            if (object) levels_.push_back(&top_);
            else skip_depth_ = 1;
            return true;
        }
        if (Level* level = nested_level()) {
            level->clear();
            if (object) levels_.push_back(level);
            else skip_depth_ = 1;
            return true;
        }
        if (!begin_member()) {
            skip_depth_ = 1;
            return true;
        }
        std::visit([&](auto& collector) { collector.open(object); }, *active_);
        active_depth_ = 1;
        return true;
    }

    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (active_ != nullptr) {
            std::visit([](auto& collector) { collector.close(); }, *active_);
            if (--active_depth_ == 0) active_ = nullptr;
            return true;
        }
        levels_.pop_back();
        return true;
    }

    // The level that the value starting now is read as, if it is one.
    Level* nested_level() const {
        return levels_.empty() ? nullptr : levels_.back()->object_for(key_);
    }

    HfJsonDocument& document_;
    Level& top_;
    bool top_seen_ = false;
    std::vector<Level*> levels_;        // the objects read member by member, outermost first
    std::string key_;                   // the pending member name in the innermost of them
    Collector* active_ = nullptr;       // the collector of the member being read
    std::size_t active_depth_ = 0;      // containers open inside that member
    std::size_t skip_depth_ = 0;
};

}  // namespace

HfJsonDocument parse_hf_json(const std::string& text) {
    HfJsonDocument document;
    // The sections the loader keeps. A new one is a collector and a line here.
    Level model{{{"vocab", VocabCollector(document)}, {"merges", MergesCollector(document)}},
                OtherMembers(document.components.model_options),
                {}};
    Level top{{{"pre_tokenizer", WholeValue(document.components.pre_tokenizer)},
               {"normalizer", WholeValue(document.components.normalizer)},
               {"decoder", WholeValue(document.components.decoder)},
               {"truncation", WholeValue(document.components.truncation)},
               {"padding", WholeValue(document.components.padding)},
               {"added_tokens", WholeValue(document.added_tokens)}},
              std::nullopt,
              {{"model", &model}}};
    Capture capture(document, top);
    json::sax_parse(text.begin(), text.end(), &capture, json::input_format_t::json,
                    /*strict=*/false, /*ignore_comments=*/false);
    return document;
}

}  // namespace vellum
