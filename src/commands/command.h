// The road every reader and card command takes.
//
// Each export stores its operation code, tests its arguments in order,
// composes its command text from a template, runs the exchange, reads the
// reader status byte and copies out its data, then reports. This header is
// that road written once, so that an export reads like its description:
//
//     begin_command(OP_READ_BLOCK);
//     if (const auto refused = first_refusal({{is_key_mode(mode), ST_PARAM1}, ...}))
//         return report_status(*refused);
//     const Answer answer = transact("600332%02X%02X", mode, block);
//     if (!answer) return rereport_status();
//     answer.copy_fixed(out, kBlockTextLength);
//     return answer.report_status();
//
// A command that copies nothing out ends in one line:
//
//     return transact("600138").outcome();
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/arguments.h"

namespace icrw {

// Stores the operation code of the command under way, before any test.
void begin_command(int32_t operation_code);

// The answer of a completed exchange, read from the context's receive
// buffer. Valid until the next exchange.
class Answer {
public:
    explicit Answer(int32_t exchange_result) : result_(exchange_result) {}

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
};

// Composes the command text from a template and runs the exchange.
[[gnu::format(printf, 1, 2)]] Answer transact(const char* format, ...);

}  // namespace icrw
