// The frame of the reader's serial protocol, and the records of a trace
// file: the bytes that the library, the simulator and the trace decoder
// all build or take apart.
//
// A frame is 60 LEN CODE DATA... BCC 03, the same in both directions: LEN
// counts the code byte and the data, BCC is the XOR of every byte before
// it. A request carries a command byte as CODE, an answer the reader's
// status byte. Status E0 asks the host to send its request again; the
// request 60 01 E0 (the repeat request) asks the reader for its last
// answer again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace icrw::protocol {

inline constexpr uint8_t kStartByte = 0x60;
inline constexpr uint8_t kEndByte = 0x03;
inline constexpr uint8_t kRetryCode = 0xE0;
// Start byte, LEN, BCC and end byte around the code and data.
inline constexpr std::size_t kFrameOverhead = 4;
// Frame offsets of LEN, the code byte and the first data byte.
inline constexpr std::size_t kLenOffset = 1;
inline constexpr std::size_t kCodeOffset = 2;
inline constexpr std::size_t kDataOffset = 3;
inline constexpr std::size_t kMaxLen = 255;
inline constexpr std::size_t kMaxFrameSize = kMaxLen + kFrameOverhead;
// The smallest frame with a code byte: 60 01 XX BCC 03.
inline constexpr std::size_t kSmallestFrame = 5;

constexpr uint8_t block_check(const uint8_t* bytes, std::size_t n) {
    uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x ^= bytes[i];
    return x;
}

// Trace file records: the mark, then a request frame as written, or every
// byte read for an answer.
inline constexpr char kRequestMark[] = "\r\ns:";
inline constexpr char kAnswerMark[] = "\r\nr:";
inline constexpr std::size_t kMarkSize = 4;

}  // namespace icrw::protocol
