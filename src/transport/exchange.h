// The frame exchange: the library's only way of talking to the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/catalogue.h"
#include "protocol/frame.h"

namespace icrw {

// Protocol bytes.
inline constexpr uint8_t kStartByte = protocol::kStartByte;
inline constexpr uint8_t kEndByte = protocol::kEndByte;
inline constexpr uint8_t kRetryStatus = protocol::kRetryCode;
// The command text of the repeat request: start byte, LEN 01, command byte.
inline constexpr auto kRepeatRequest = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    const uint8_t bytes[] = {kStartByte, 1, protocol::code::kRepeatRequest};
    std::array<char, 2 * sizeof bytes + 1> text{};
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}();
// Reads allowed per attempt, and the retries of each kind per exchange.
inline constexpr int kMaxReadsPerAttempt = 256;
inline constexpr int32_t kRetryLimit = 5;

// Sends the command text of the context as one frame and leaves the
// validated answer's response text in the receive buffer. Returns the result
// of its closing report: 0 with ST_OK, else non-zero with the failure code.
// `secrets` are the bytes of the command's request and of its answer that
// the trace must not show, as the command declares them.
int32_t exchange_frame(const protocol::Secrets& secrets = {});

}  // namespace icrw
