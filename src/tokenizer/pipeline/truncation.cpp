#include "tokenizer/pipeline/truncation.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace vellum {

namespace {

template <class T>
std::vector<T> slice(const std::vector<T>& values, std::size_t start, std::size_t stop) {
    if (values.empty()) return {};
    return std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(start),
                          values.begin() + static_cast<std::ptrdiff_t>(stop));
}

Encoding window(const Encoding& whole, std::size_t start, std::size_t stop) {
    Encoding part;
    part.ids = slice(whole.ids, start, stop);
    part.tokens = slice(whole.tokens, start, stop);
    part.offsets = slice(whole.offsets, start, stop);
    part.type_ids = slice(whole.type_ids, start, stop);
    part.special_tokens_mask = slice(whole.special_tokens_mask, start, stop);
    part.attention_mask = slice(whole.attention_mask, start, stop);
    part.word_ids = slice(whole.word_ids, start, stop);
    part.sequence_ids = slice(whole.sequence_ids, start, stop);
    return part;
}

template <class T>
void pad_vector(std::vector<T>& values, std::size_t count, const T& value, Direction direction) {
    if (direction == Direction::right) {
        values.insert(values.end(), count, value);
    } else {
        values.insert(values.begin(), count, value);
    }
}

}  // namespace

void truncate_encoding(Encoding& encoding, std::size_t max_length, std::size_t stride, Direction direction) {
    const std::size_t length = encoding.ids.size();
    if (max_length >= length) return;
    if (max_length == 0) {
        Encoding whole = std::move(encoding);
        encoding = Encoding();
        encoding.overflowing.push_back(std::move(whole));
        return;
    }
    if (stride >= max_length) {
        throw std::invalid_argument("truncation stride (" + std::to_string(stride) +
                                    ") must be strictly less than the length left for a sequence (" +
                                    std::to_string(max_length) +
                                    "; what the post-processor adds is taken from max_length)");
    }
    const std::size_t step = max_length - stride;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (direction == Direction::right) {
        for (std::size_t start = 0; start < length; start += step) {
            const std::size_t stop = std::min(start + max_length, length);
            ranges.emplace_back(start, stop);
            if (stop == length) break;
        }
    } else {
        // From the end backwards, in steps of `step`, each window ending there.
        for (std::size_t k = 0;; ++k) {
            const std::size_t back = k * step;
            if (back >= length) break;
            const std::size_t stop = length - back;
            const std::size_t start = stop < max_length ? 0 : stop - max_length;
            ranges.emplace_back(start, stop);
            if (start == 0) break;
        }
    }
    Encoding kept = window(encoding, ranges[0].first, ranges[0].second);
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        kept.overflowing.push_back(window(encoding, ranges[k].first, ranges[k].second));
    }
    encoding = std::move(kept);
}

void truncate_pair(Encoding& first, Encoding* second, const Truncation& truncation, std::size_t max_length) {
    const std::size_t stride = truncation.stride;
    if (max_length == 0) {
        truncate_encoding(first, 0, stride, truncation.direction);
        if (second != nullptr) truncate_encoding(*second, 0, stride, truncation.direction);
        return;
    }
    const std::size_t total = first.size() + (second != nullptr ? second->size() : 0);
    if (total <= max_length) return;
    const std::size_t to_remove = total - max_length;
    if (truncation.strategy == Truncation::Strategy::longest_first) {
        if (second == nullptr) {
            truncate_encoding(first, total - to_remove, stride, truncation.direction);
            return;
        }
        std::size_t n1 = first.size();
        std::size_t n2 = second->size();
        const bool swap = n1 > n2;
        if (swap) std::swap(n1, n2);
        n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
        if (n1 + n2 > max_length) {
            n1 = max_length / 2;
            n2 = n1 + max_length % 2;
        }
        if (swap) std::swap(n1, n2);
        truncate_encoding(first, n1, stride, truncation.direction);
        truncate_encoding(*second, n2, stride, truncation.direction);
        return;
    }
    Encoding* target = truncation.strategy == Truncation::Strategy::only_first ? &first : second;
    if (target == nullptr) {
        throw std::invalid_argument("truncation strategy only_second needs a pair of sequences");
    }
    if (target->size() <= to_remove) {
        throw std::invalid_argument("the sequence to truncate is too short to fit max_length (" +
                                    std::to_string(max_length) + " tokens left after the special tokens)");
    }
    truncate_encoding(*target, target->size() - to_remove, stride, truncation.direction);
}

void pad_encoding(Encoding& encoding, std::size_t length, const Padding& padding) {
    for (Encoding& overflow : encoding.overflowing) pad_encoding(overflow, length, padding);
    if (encoding.ids.size() >= length) return;
    const std::size_t count = length - encoding.ids.size();
    const Direction d = padding.direction;
    // Token strings left to the reader stay so (encoding.h).
    if (encoding.tokens.size() == encoding.ids.size()) pad_vector(encoding.tokens, count, padding.pad_token, d);
    pad_vector(encoding.ids, count, padding.pad_id, d);
    pad_vector(encoding.offsets, count, TokenOffsets{}, d);
    pad_vector(encoding.type_ids, count, padding.pad_type_id, d);
    pad_vector(encoding.special_tokens_mask, count, uint8_t{1}, d);
    pad_vector(encoding.attention_mask, count, uint8_t{0}, d);
    pad_vector(encoding.word_ids, count, int32_t{-1}, d);
    pad_vector(encoding.sequence_ids, count, int32_t{-1}, d);
}

std::size_t padded_length(const Padding& padding, std::size_t longest) {
    std::size_t length = padding.length.value_or(longest);
    if (padding.pad_to_multiple_of && *padding.pad_to_multiple_of > 0 && length % *padding.pad_to_multiple_of != 0) {
        length += *padding.pad_to_multiple_of - length % *padding.pad_to_multiple_of;
    }
    return length;
}

void pad_batch(std::vector<Encoding>& encodings, const Padding& padding) {
    if (encodings.empty()) return;
    std::size_t longest = 0;
    for (const Encoding& e : encodings) longest = std::max(longest, e.ids.size());
    const std::size_t length = padded_length(padding, longest);
    for (Encoding& e : encodings) pad_encoding(e, length, padding);
}

}  // namespace vellum
