// Frame trace: raw records of every request sent and every byte read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/catalogue.h"

namespace icrw {

// Called by the frame exchange; each does nothing while tracing is off.
// `secret` names the data bytes of the frame that the file must not show;
// they, and the BCC of a frame that holds any, are written as zero.
void trace_request_mark();
void trace_request_frame(const uint8_t* frame, std::size_t n,
                         const protocol::SecretRanges& secret);  // then the answer mark

// A byte read for the answer of an exchange whose answer holds no secret,
// noise before the start byte included: written as read.
void trace_answer_byte(uint8_t byte);

// The answer record of one attempt of an exchange whose answer may hold
// secrets, written once the attempt has ended: `received` bytes, all as
// 00, except the start, LEN and status bytes of `validated`, the answer
// that ended the attempt when its LEN, BCC and end byte agreed (null when
// none did) and its LEN is that of a status-only or a full answer.
void trace_answer_redacted(std::size_t received, const uint8_t* validated, const protocol::Secrets& secrets);

// The answer record of the line's confirmation (transport/exchange.cpp),
// which reads past the answers the reader still owed, a key-bearing one
// among them: `received` bytes, all as 00, except `validated`, its own
// answer (start byte through BCC; null when none came), written as read
// with its end byte.
void trace_answer_counted(std::size_t received, const uint8_t* validated);

// Flushes and closes an open trace file; tracing is off afterwards.
void trace_close();

}  // namespace icrw
