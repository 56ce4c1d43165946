// The frame exchange: the library's only way of talking to the reader.
#pragma once

#include <cstdint>

namespace icrw {

// Protocol bytes.
inline constexpr uint8_t kStartByte = 0x60;
inline constexpr uint8_t kEndByte = 0x03;
inline constexpr uint8_t kRetryStatus = 0xE0;
inline constexpr char kRepeatRequest[] = "6001E0";
// Reads allowed per attempt, and the retries of each kind per exchange.
inline constexpr int kMaxReadsPerAttempt = 256;
inline constexpr int32_t kRetryLimit = 5;

// Sends the command text of the context as one frame and leaves the
// validated answer's response text in the receive buffer. Returns the result
// of its closing report: 0 with ST_OK, else non-zero with the failure code.
int32_t exchange_frame();

}  // namespace icrw
