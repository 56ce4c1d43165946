// Frames of the reader's serial protocol, seen from the reader's side.
//
// A frame is 60 LEN CODE DATA... BCC 03: LEN counts the code byte and the
// data, BCC is the XOR of every byte before it. The host's requests carry a
// command byte as CODE, the reader's answers a status byte. FrameReader cuts
// request frames out of whatever the line delivers, with the same rules the
// host uses for answers: bytes before the start byte are noise, the end byte
// is recognised only where LEN puts it. It holds at most one frame, so no
// byte stream can make it grow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/frame.h"

namespace sim {

// The frame's bytes and sizes, as the host library knows them.
using icrw::protocol::kEndByte;
using icrw::protocol::kFrameOverhead;
using icrw::protocol::kMaxFrameSize;
using icrw::protocol::kMaxLen;
using icrw::protocol::kRetryCode;
using icrw::protocol::kStartByte;
// The data of one frame: LEN minus the code byte.
constexpr std::size_t kMaxFrameData = kMaxLen - 1;

uint8_t frame_bcc(std::span<const uint8_t> bytes);

// 60 LEN code data BCC 03; data beyond kMaxFrameData is cut.
std::vector<uint8_t> frame_build(uint8_t code, std::span<const uint8_t> data);

enum class FrameEvent {
    none,     // the byte was noise or part of an unfinished frame
    request,  // a whole frame with a good BCC
    bad_bcc,  // a whole frame whose BCC does not match
    bad_end,  // LEN + 4 bytes whose last is not the end byte: dropped
};

class FrameReader {
public:
    FrameEvent feed(uint8_t byte);
    // Drops a partial frame, as when the line has been quiet too long.
    void reset() {
        size_ = 0;
        complete_ = false;
    }
    bool partial() const { return size_ > 0 && !complete_; }

    // The frame that the last feed completed or rejected, start to end byte.
    std::span<const uint8_t> frame() const { return {buffer_.data(), size_}; }
    // Valid after FrameEvent::request: the code byte (0 for LEN 0) and data.
    uint8_t code() const;
    std::span<const uint8_t> data() const;

private:
    std::array<uint8_t, kMaxFrameSize> buffer_{};
    std::size_t size_ = 0;
    bool complete_ = false;
};

}  // namespace sim
