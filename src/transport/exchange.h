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
// The repeat request: start byte, LEN 01, command byte.
inline constexpr std::array<uint8_t, 3> kRepeatRequest{kStartByte, 1, protocol::code::kRepeatRequest};
// Reads allowed per attempt, and the retries of each kind per exchange.
inline constexpr int kMaxReadsPerAttempt = 256;
inline constexpr int32_t kRetryLimit = 5;
// At most 256 answer bytes are stored (start byte through BCC).
inline constexpr std::size_t kMaxAnswerBytes = kMaxReadsPerAttempt;

// One exchange's bytes, in a buffer of the call that makes it: the request
// (start byte, LEN, command byte and data; the exchange adds BCC and end
// byte behind them, and puts the repeat request in their place after a
// damaged answer) and the answer as stored (start byte through BCC). A key
// that travelled in either is wiped with the one buffer.
struct ExchangeBuffer {
    uint8_t request[protocol::kMaxFrameSize - 2] = {};
    std::size_t request_size = 0;
    uint8_t answer[kMaxAnswerBytes] = {};
    std::size_t answer_size = 0;
};

// Sends the buffer's request as one frame and leaves the last answer in the
// buffer. Returns the result of its closing report: 0 with ST_OK (the
// answer validated), else non-zero with the failure code. `secrets` are the
// bytes of the command's request and of its answer that the trace must not
// show, as the command declares them.
int32_t exchange_frame(ExchangeBuffer& buffer, const protocol::Secrets& secrets = {});

}  // namespace icrw
