#include "tokenizer/pipeline/normalized_string.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tokenizer/huge_pages.h"

namespace vellum {

namespace {

// The text of a long input is written once, in order, into fresh memory: on huge pages
// that costs 512 times fewer page faults (huge_pages.h).
void fresh_string(std::string& text, std::size_t capacity) {
    text.reserve(capacity);
    huge_pages::advise(text.data(), text.capacity());
}

void check_size(std::size_t size) {
    if (size >= std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("a text of 4 GiB or more cannot be tokenized with offsets");
    }
}

constexpr uint32_t kShifted = AlignmentRun::kShifted;

}  // namespace

NormalizedString::NormalizedString(std::string_view text, std::size_t base) : base_(base) {
    check_size(base + text.size());
    fresh_string(text_, text.size());
    text_.append(text);
    if (!text.empty()) runs_.push_back({static_cast<uint32_t>(text.size()), static_cast<uint32_t>(base), kShifted});
}

std::size_t NormalizedString::search_run(std::size_t i) const noexcept {
    const auto found = std::upper_bound(runs_.begin(), runs_.end(), i,
                                        [](std::size_t at, const AlignmentRun& run) { return at < run.end; });
    return static_cast<std::size_t>(found - runs_.begin());
}

void NormalizedString::push_run(std::vector<AlignmentRun>& runs, std::size_t length, uint32_t start,
                                uint32_t original_end) {
    // One new byte from one original byte is a kept byte: it may extend kept bytes.
    if (original_end != kShifted && length == 1 && original_end == start + 1) original_end = kShifted;
    const auto end = static_cast<uint32_t>((runs.empty() ? 0 : runs.back().end) + length);
    if (!runs.empty()) {
        AlignmentRun& last = runs.back();
        if (original_end == kShifted) {
            if (last.original_end == kShifted) {
                const std::size_t last_begin = runs.size() > 1 ? runs[runs.size() - 2].end : 0;
                if (last.start + (last.end - last_begin) == start) {
                    last.end = end;
                    return;
                }
            }
        } else if (last.original_end == original_end && last.start == start) {
            last.end = end;
            return;
        }
    }
    runs.push_back({end, start, original_end});
}

Alignment NormalizedString::empty_range(std::size_t start) const noexcept {
    if (start < size()) {
        const uint32_t at = alignment(start).start;
        return {at, at};
    }
    if (size() == 0) return {static_cast<uint32_t>(base_), static_cast<uint32_t>(base_)};
    const uint32_t last = alignment(size() - 1).end;
    return {last, last};
}

void NormalizedString::append(NormalizedString&& other) {
    if (other.empty()) return;
    if (empty()) {
        // The base of an empty part tells where it stood, which a later part says better.
        *this = std::move(other);
        return;
    }
    text_ += other.text_;
    for (std::size_t r = 0; r < other.runs_.size(); ++r) {
        const AlignmentRun& run = other.runs_[r];
        push_run(runs_, run.end - other.run_begin(r), run.start, run.original_end);
    }
}

void NormalizedString::copy_runs(std::size_t start, std::size_t end, std::vector<AlignmentRun>& into) const {
    std::size_t r = run_of(start);
    for (std::size_t at = start; at < end; ++r) {
        const AlignmentRun& run = runs_[r];
        const std::size_t stop = std::min<std::size_t>(end, run.end);
        const uint32_t from =
            run.original_end == kShifted ? static_cast<uint32_t>(run.start + (at - run_begin(r))) : run.start;
        push_run(into, stop - at, from, run.original_end);
        at = stop;
    }
    hint_ = r - 1;
}

NormalizedString NormalizedString::slice(std::size_t start, std::size_t end) const {
    NormalizedString part;
    if (start >= end) {
        part.base_ = empty_range(start).start;
        return part;
    }
    part.text_.assign(text_, start, end - start);
    copy_runs(start, end, part.runs_);
    part.base_ = part.runs_.front().start;
    return part;
}

NormalizedString::Rewrite::Rewrite(NormalizedString& target) : target_(target) {
    fresh_string(text_, target.size() + target.size() / 8 + 8);
    runs_.reserve(target.runs_.size() + 16);
}

void NormalizedString::Rewrite::keep(std::size_t start, std::size_t end) {
    if (end <= start) return;
    text_.append(target_.text_, start, end - start);
    target_.copy_runs(start, end, runs_);
}

void NormalizedString::Rewrite::replace(std::size_t start, std::size_t end, std::string_view bytes) {
    append(bytes, target_.original_range(start, end));
}

void NormalizedString::Rewrite::replace_last_char(std::size_t start, std::size_t end, std::string_view bytes) {
    // The last character: back over continuation bytes, never before `start`.
    std::size_t last = end - 1;
    while (last > start && (static_cast<unsigned char>(target_.text_[last]) & 0xC0) == 0x80) --last;
    append(bytes, target_.original_range(last, end));
}

void NormalizedString::Rewrite::append(std::string_view bytes, Alignment range) {
    if (bytes.empty()) return;
    text_.append(bytes);
    push_run(runs_, bytes.size(), range.start, range.end);
}

void NormalizedString::Rewrite::insert(std::size_t at, std::string_view bytes) {
    append(bytes, at < target_.size() ? target_.alignment(at) : target_.original_range(at, at));
}

void NormalizedString::Rewrite::commit() {
    check_size(text_.size());
    target_.text_ = std::move(text_);
    target_.runs_ = std::move(runs_);
    target_.hint_ = 0;
}

}  // namespace vellum
