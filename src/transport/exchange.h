// The frame exchange: the library's only way of talking to the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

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
// The whole of one exchange, the line's confirmation before it included,
// ends within this time. An honest reader at the slowest speed (9600 bps)
// needs at most 9 attempts (four resends, four repeats, the last), each a
// 257-byte request, the 2010 ms wait for the first byte and a 259-byte
// answer: about 23 s, and the confirmation about 5 s more. A line that
// drips a byte just inside each byte's deadline is cut off here.
inline constexpr int64_t kExchangeBoundMs = 30000;

// One exchange's bytes, in a buffer of the call that makes it: the request
// (start byte, LEN, command byte and data; the exchange adds BCC and end
// byte behind them, and puts the repeat request in their place after a
// damaged answer) and the answer as stored (start byte through BCC). A key
// that travelled in either is wiped with the one buffer. Only the sizes
// start at zero: nothing past them is ever read, and a call need not clear
// 500 bytes before it writes them.
struct ExchangeBuffer {
    uint8_t request[protocol::kMaxFrameSize - 2];
    std::size_t request_size = 0;
    uint8_t answer[kMaxAnswerBytes];
    std::size_t answer_size = 0;
};

// Sends the buffer's request as one frame and leaves the last answer in the
// buffer. Returns the result of its closing report: 0 with ST_OK (the
// answer validated), else non-zero with the failure code. `secrets` are the
// bytes of the command's request and of its answer that the trace must not
// show, as the command declares them.
//
// After an exchange that did not end with its own validated answer alone
// (a time-out, a write cut short, retries, noise or a stray frame), the
// reader may still owe answers: the next exchange first confirms the line
// (exchange.cpp) and fails with ST_READ_TIMEOUT, sending nothing of its
// own, when that finds no answer of its own.
int32_t exchange_frame(ExchangeBuffer& buffer, const protocol::Secrets& secrets = {});

// The port is new, or now at another speed: nothing on it belongs to an
// earlier exchange, so the next one needs no confirmation.
void line_forget();

// Test seam: the milliseconds clock of the exchange's whole bound; an empty
// function restores the steady clock.
void exchange_set_clock(std::function<int64_t()> clock);

}  // namespace icrw
