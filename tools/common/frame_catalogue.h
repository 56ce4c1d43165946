// What the frames of the reader protocol mean, for people reading a trace.
//
// The library composes requests from fixed templates and never interprets
// them again; the trace decoder needs the opposite direction: given a
// command byte and its data bytes, its name in the protocol catalogue and
// named fields (block number, key mode, application and file identifiers,
// amounts), and given an answer, the name of its status byte and the fields
// its data carries for the command it answers. Everything here is a table
// lookup over byte spans, so any byte sequence, however malformed, gets a
// description.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/hex_text.h"

namespace icrw::tool {

using ByteSpan = std::span<const uint8_t>;

struct Field {
    std::string name;
    std::string value;
};

struct RequestInfo {
    std::string name;             // "read-block", "command 7F" when unknown
    std::vector<Field> fields;
    bool key_redacted = false;    // key bytes, and so the BCC, were written to the trace as zero
    bool layout_known = false;    // the data length matched the command's layout
};

struct AnswerInfo {
    std::string status_name;      // "ok", "auth-failed", "status 42" when unknown
    std::vector<Field> fields;
    bool key_redacted = false;    // as in a request: a trailer read's keys
};

// The repeat request (command E0) and the resend request (status E0).
inline constexpr uint8_t kRepeatCommand = protocol::kRetryCode;
inline constexpr uint8_t kResendStatus = protocol::kRetryCode;

RequestInfo catalogue_describe_request(uint8_t command, ByteSpan data);

// `command` and `request_data` are those of the request being answered (the
// last request that was not a repeat request).
AnswerInfo catalogue_describe_answer(uint8_t command, ByteSpan request_data, uint8_t status,
                                     ByteSpan data);

// Whether the library traces every byte received for the answer to this
// request as 00 (the answer may carry keys), showing at most the start,
// LEN and status bytes of an answer that validated.
bool catalogue_answer_redacted(uint8_t command, ByteSpan request_data);

// Upper-case hex text of bytes, with `separator` between bytes.
using protocol::hex_text;

}  // namespace icrw::tool
