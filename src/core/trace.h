// Frame trace: raw records of every request sent and every byte read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace icrw {

// Called by the frame exchange; each does nothing while tracing is off.
void trace_request_mark();
void trace_request_frame(const uint8_t* frame, std::size_t n);  // then the answer mark
void trace_answer_byte(uint8_t byte);

// Flushes and closes an open trace file; tracing is off afterwards.
void trace_close();

}  // namespace icrw
