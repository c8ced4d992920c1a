#include "tokenizer/pipeline/normalized_string.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tokenizer/huge_pages.h"
#include "tokenizer/utf8.h"

namespace vellum {

namespace {

// The text and alignment of a long input are written once, in order, into fresh memory:
// on huge pages that costs 512 times fewer page faults (huge_pages.h).
void fresh_string(std::string& text, std::size_t capacity) {
    text.reserve(capacity);
    huge_pages::advise(text.data(), text.capacity());
}

void check_size(std::size_t size) {
    if (size >= std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("a text of 4 GiB or more cannot be tokenized with offsets");
    }
}

}  // namespace

NormalizedString::NormalizedString(std::string_view text, std::size_t base) : base_(base) {
    check_size(base + text.size());
    fresh_string(text_, text.size());
    text_.append(text);
}

Alignment NormalizedString::empty_range(std::size_t start) const noexcept {
    if (start < size()) return {alignment(start).start, alignment(start).start};
    if (size() == 0) return {static_cast<uint32_t>(base_), static_cast<uint32_t>(base_)};
    const uint32_t last = alignment(size() - 1).end;
    return {last, last};
}

void NormalizedString::materialise() {
    if (!identity_) return;
    huge_pages::reserve(alignments_, text_.size());
    alignments_.resize(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) {
        alignments_[i] = {static_cast<uint32_t>(base_ + i), static_cast<uint32_t>(base_ + i + 1)};
    }
    identity_ = false;
}

void NormalizedString::append(NormalizedString&& other) {
    if (other.empty()) return;
    if (empty() && identity_) {
        *this = std::move(other);
        return;
    }
    // Two identities that touch stay one.
    if (identity_ && other.identity_ && base_ + text_.size() == other.base_) {
        text_ += other.text_;
        return;
    }
    materialise();
    text_ += other.text_;
    alignments_.reserve(text_.size());
    for (std::size_t i = 0; i < other.size(); ++i) alignments_.push_back(other.alignment(i));
}

NormalizedString::Rewrite::Rewrite(NormalizedString& target) : target_(target) {
    fresh_string(text_, target.size() + target.size() / 8 + 8);
    huge_pages::reserve(alignments_, text_.capacity());
}

void NormalizedString::Rewrite::keep(std::size_t start, std::size_t end) {
    if (end <= start) return;
    text_.append(target_.text_, start, end - start);
    if (target_.identity_) {
        const std::size_t at = alignments_.size();
        alignments_.resize(at + (end - start));
        Alignment* out = alignments_.data() + at;
        auto first = static_cast<uint32_t>(target_.base_ + start);
        for (std::size_t i = 0; i < end - start; ++i, ++first) out[i] = {first, first + 1};
    } else {
        alignments_.insert(alignments_.end(), target_.alignments_.begin() + static_cast<std::ptrdiff_t>(start),
                           target_.alignments_.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

void NormalizedString::Rewrite::replace(std::size_t start, std::size_t end, std::string_view bytes) {
    const Alignment range = target_.original_range(start, end);
    text_.append(bytes);
    alignments_.insert(alignments_.end(), bytes.size(), range);
}

void NormalizedString::Rewrite::replace_last_char(std::size_t start, std::size_t end, std::string_view bytes) {
    // The last character: back over continuation bytes, never before `start`.
    std::size_t last = end - 1;
    while (last > start && (static_cast<unsigned char>(target_.text_[last]) & 0xC0) == 0x80) --last;
    const Alignment range = target_.original_range(last, end);
    text_.append(bytes);
    alignments_.insert(alignments_.end(), bytes.size(), range);
}

void NormalizedString::Rewrite::append(std::string_view bytes, Alignment range) {
    text_.append(bytes);
    alignments_.insert(alignments_.end(), bytes.size(), range);
}

void NormalizedString::Rewrite::insert(std::size_t at, std::string_view bytes) {
    Alignment range;
    if (at < target_.size()) {
        range = target_.alignment(at);
    } else {
        range = target_.original_range(at, at);
    }
    text_.append(bytes);
    alignments_.insert(alignments_.end(), bytes.size(), range);
}

void NormalizedString::Rewrite::commit() {
    check_size(text_.size());
    target_.text_ = std::move(text_);
    target_.alignments_ = std::move(alignments_);
    target_.identity_ = false;
}

}  // namespace vellum
