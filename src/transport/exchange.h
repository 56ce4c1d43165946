// The frame exchange: the library's only way of talking to the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/catalogue.h"
#include "protocol/frame.h"
#include "protocol/hex_digits.h"

namespace icrw {

// Protocol bytes.
inline constexpr uint8_t kStartByte = protocol::kStartByte;
inline constexpr uint8_t kEndByte = protocol::kEndByte;
inline constexpr uint8_t kRetryStatus = protocol::kRetryCode;
// The command text of the repeat request: start byte, LEN 01, command byte.
inline constexpr auto kRepeatRequest =
    protocol::hex_array(std::array<uint8_t, 3>{kStartByte, 1, protocol::code::kRepeatRequest});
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
