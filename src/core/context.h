// The one library-wide record.
//
// Every export works on this single context: the open port, the remembered
// line speed, the last status, the operation code of the command under way,
// the exchange's retry counters, the trace file and the four work buffers
// that each exchange overwrites. It is a static object holding its load-time
// values before the first call, so there is exactly one reader connection
// per loaded library and no locking: callers must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/serial_port.h"

namespace icrw {

// A command text is NUL-terminated in 512 bytes: at most 510 even characters,
// a request frame of at most 257 bytes.
inline constexpr std::size_t kCommandTextSize = 512;
inline constexpr std::size_t kSendBufferSize = 512;
// At most 256 answer bytes are stored; their response text takes 512
// characters and a NUL.
inline constexpr std::size_t kMaxAnswerBytes = 256;
inline constexpr std::size_t kReceiveBufferSize = 2 * kMaxAnswerBytes + 1;
inline constexpr std::size_t kScratchSize = 1024;
inline constexpr int32_t kDefaultLineSpeed = 115200;

struct ReaderContext {
    int32_t operation_code = 0;
    std::unique_ptr<SerialPort> port;  // null whenever no port is open
    int32_t port_number = 0;
    int32_t line_speed = kDefaultLineSpeed;
    int32_t last_status = 0;
    std::FILE* trace_file = nullptr;
    int32_t resend_counter = 0;
    int32_t nak_counter = 0;
    int32_t trace_flag = 0;
    char command_text[kCommandTextSize] = {};
    uint8_t send_buffer[kSendBufferSize] = {};
    char receive_buffer[kReceiveBufferSize] = {};
    uint8_t scratch[kScratchSize] = {};
};

ReaderContext& context();

// Library unload: an open port is released without a request to the
// reader, and an open trace file is flushed and closed.
void library_unload();

// Puts the context back to its load-time values (releasing port and trace
// file as at unload). Used by tests to start every case from a fresh load.
void context_reset_for_tests();

}  // namespace icrw
