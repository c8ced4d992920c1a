#include "tokenizer/stream/utf8_stream.h"

namespace vellum {

namespace {

// What a lead byte starts: the character's length and the range of its second byte
// (narrower after E0, ED, F0 and F4, which rules out overlong forms, surrogates and
// code points beyond U+10FFFF). Length 0: the byte starts nothing.
struct Lead {
    unsigned length;
    unsigned char low;
    unsigned char high;
};

Lead lead_of(unsigned char byte) noexcept {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

void Utf8Stream::push(std::string_view bytes, std::string& out) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };

    // A waiting prefix first: each byte either continues it or ends it as one U+FFFD
    // and is then read below as a new start.
    while (pending_length_ != 0 && i < n) {
        const unsigned char byte = at(i);
        if (byte < low_ || byte > high_) {
            out.append(kReplacementUtf8);
            pending_length_ = 0;
            break;
        }
        pending_[pending_length_++] = static_cast<char>(byte);
        ++i;
        low_ = 0x80;
        high_ = 0xBF;
        if (pending_length_ == needed_) {
            out.append(pending_, needed_);
            pending_length_ = 0;
        }
    }

    while (i < n) {
        const unsigned char byte = at(i);
        if (byte < 0x80) {
            std::size_t end = i + 1;
            while (end < n && at(end) < 0x80) ++end;
            out.append(bytes.data() + i, end - i);
            i = end;
            continue;
        }
        const Lead lead = lead_of(byte);
        if (lead.length == 0) {
            out.append(kReplacementUtf8);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        unsigned have = 1;
        unsigned char low = lead.low;
        unsigned char high = lead.high;
        while (have < lead.length && j < n && at(j) >= low && at(j) <= high) {
            ++j;
            ++have;
            low = 0x80;
            high = 0xBF;
        }
        if (have == lead.length) {
            out.append(bytes.data() + i, have);
        } else if (j == n) {
            // Cut off by the end of this piece: the next one may complete it.
            for (unsigned k = 0; k < have; ++k) pending_[k] = bytes[i + k];
            pending_length_ = have;
            needed_ = lead.length;
            low_ = low;
            high_ = high;
        } else {
            out.append(kReplacementUtf8);
        }
        i = j;
    }
}

void Utf8Stream::finish(std::string& out) {
    if (pending_length_ != 0) out.append(kReplacementUtf8);
    pending_length_ = 0;
}

}  // namespace vellum
