// Frame building and the request frame reader (see frame.h).
#include "sim/frame.h"

#include <algorithm>

namespace sim {

uint8_t frame_bcc(std::span<const uint8_t> bytes) { return icrw::protocol::block_check(bytes.data(), bytes.size()); }

// Code 0x36 without data gives 60 01 36 57 03, since 60 ^ 01 ^ 36 is 57.
std::vector<uint8_t> frame_build(uint8_t code, std::span<const uint8_t> data) {
    const std::size_t n = std::min(data.size(), kMaxFrameData);
    std::vector<uint8_t> frame;
    frame.reserve(n + 1 + kFrameOverhead);
    frame.push_back(kStartByte);
    frame.push_back(static_cast<uint8_t>(n + 1));
    frame.push_back(code);
    frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    // The argument is computed before the push, so the BCC covers the start byte through the last
    // data byte and not itself.
    frame.push_back(frame_bcc(frame));
    frame.push_back(kEndByte);
    return frame;
}

FrameEvent FrameReader::feed(uint8_t byte) {
    // A completed or rejected frame stays readable until the next byte.
    if (complete_) {
        complete_ = false;
        size_ = 0;
    }
    if (size_ == 0 && byte != kStartByte) return FrameEvent::none;
    buffer_[size_++] = byte;
    if (size_ < 2) return FrameEvent::none;
    // LEN is known once two bytes are in; LEN 0 still makes a four-byte frame.
    const std::size_t total = std::size_t{buffer_[1]} + kFrameOverhead;
    if (size_ < total) return FrameEvent::none;
    complete_ = true;
    // The end byte is tested before the BCC, and a rejected run is dropped whole, without
    // searching it for another start byte.
    if (byte != kEndByte) return FrameEvent::bad_end;
    const std::span<const uint8_t> checked{buffer_.data(), total - 2};
    return frame_bcc(checked) == buffer_[total - 2] ? FrameEvent::request : FrameEvent::bad_bcc;
}

// With LEN 0, buffer_[2] holds the BCC, not a code.
uint8_t FrameReader::code() const { return buffer_[1] == 0 ? 0 : buffer_[2]; }

std::span<const uint8_t> FrameReader::data() const {
    // Guards the subtraction below, which would wrap for LEN 0.
    if (buffer_[1] < 2) return {};
    return {buffer_.data() + 3, std::size_t{buffer_[1]} - 1};
}

}  // namespace sim
