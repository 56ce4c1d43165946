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
// A byte read before the answer's start byte.
void trace_answer_noise(uint8_t byte);
// The byte at `index` of the answer frame, whose LEN byte is `len` (0
// while it is not yet known).
void trace_answer_byte(uint8_t byte, std::size_t index, std::size_t len,
                       const protocol::SecretRanges& secret);

// Flushes and closes an open trace file; tracing is off afterwards.
void trace_close();

}  // namespace icrw
