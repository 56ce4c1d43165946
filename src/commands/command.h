// The road every reader and card command takes.
//
// Each export stores its operation code, tests its arguments in order,
// composes its request, runs the exchange, reads the reader status byte and
// copies out its data, then reports. This header is that road written once,
// so that an export reads like its description:
//
//     begin_command(OP_READ_BLOCK);
//     if (const auto refused = first_refusal({{is_key_mode(mode), ST_PARAM1}, ...}))
//         return report_status(*refused);
//     const Answer answer = transact(protocol::code::kReadBlock, "%02X%02X", mode, block);
//     if (!answer) return rereport_status();
//     answer.copy_fixed(out, kBlockTextLength);
//     return answer.report_status();
//
// A command that copies nothing out ends in one line:
//
//     return transact(protocol::code::kCloseCard).outcome();
//
// The export writes only the data of its request, as hex text; the command
// byte names its row of the protocol catalogue, which gives the rest: the
// start byte, LEN, the data size the request must have, and the secret
// bytes of the request and of its answer. The trace writes those bytes as
// zero, and when an Answer that carried them goes out of scope, after the
// command has copied out what it needs, the context's four buffers are
// cleared, so that no key stays in the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/arguments.h"
#include "protocol/catalogue.h"

namespace icrw {

// Stores the operation code of the command under way, before any test.
void begin_command(int32_t operation_code);

// The answer of a completed exchange, read from the context's receive
// buffer. Valid until the next exchange, or until it goes out of scope when
// the exchange carried a key.
class Answer {
public:
    explicit Answer(int32_t exchange_result, bool carried_secret = false)
        : result_(exchange_result), carried_secret_(carried_secret) {}
    ~Answer();
    // One owner: a copy going out of scope would clear the buffers early.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    // True when the exchange returned a validated answer.
    explicit operator bool() const { return result_ == 0; }

    std::string_view response_text() const;
    // Characters between the status byte and the BCC.
    std::string_view data_text() const;
    // The reader status byte (response-text characters 4 and 5).
    uint8_t status_byte() const;
    // Reports the reader status byte under the current operation code.
    int32_t report_status() const;
    // The closing report of a command that copies nothing out: a failed
    // exchange re-reported, else the reader status byte.
    int32_t outcome() const;

    // Copies the data characters and a NUL, at most max_chars of them.
    void copy_data(char* out, std::size_t max_chars) const;
    // Fills a field of exactly n characters and a NUL: the answer's data
    // characters first, zero bytes where the answer is shorter.
    void copy_fixed(char* out, std::size_t n) const;
    // The four bytes of data characters 0..7, least significant first.
    int32_t value_le() const;

private:
    int32_t result_;
    bool carried_secret_;
};

// Composes a request of the command byte `code` and runs the exchange:
// start byte, LEN and command byte, then the data that `data_format` gives
// as hex text. Data of a size other than the catalogue gives the command is
// refused with ST_PARAM1 before anything is sent, as a text that does not
// fit is.
[[gnu::format(printf, 2, 3)]] Answer transact(uint8_t code, const char* data_format, ...);
// The same for a request without data.
Answer transact(uint8_t code);

// Zeroes n bytes in a way the compiler may not drop as a dead store: for
// the byte forms' work texts that held a key.
void wipe_secret(void* bytes, std::size_t n);

}  // namespace icrw
