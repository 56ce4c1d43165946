// The texts of the card layout codecs' reasons, one row per reason.
#include "protocol/layout_reason.h"

#include <array>

namespace icrw::protocol {
namespace {

struct ReasonRow {
    Reason reason;
    std::string_view text;
};

constexpr std::array kReasonRows{
    ReasonRow{Reason::ok, "accepted"},
    ReasonRow{Reason::bad_argument, "a null buffer, or a size or number out of range"},
    ReasonRow{Reason::too_small, "the output buffer is too small"},
    ReasonRow{Reason::mad_absent, "the general purpose byte of sector 0 says there is no directory"},
    ReasonRow{Reason::mad_version, "the directory is not version 1"},
    ReasonRow{Reason::mad_crc, "the directory's check byte does not match its contents"},
    ReasonRow{Reason::mad_info, "the directory's info byte points outside sectors 1 to 15"},
    ReasonRow{Reason::tlv_truncated, "a TLV runs past the end of the NDEF area"},
    ReasonRow{Reason::tlv_length, "a TLV has the reserved length FFFF"},
    ReasonRow{Reason::tlv_no_message, "the NDEF area holds no NDEF message TLV"},
    ReasonRow{Reason::too_long, "the message does not fit the space given"},
    ReasonRow{Reason::record_truncated, "an NDEF record runs past the end of the message"},
    ReasonRow{Reason::record_begin, "the message begin flag is missing on the first record or set on another"},
    ReasonRow{Reason::record_end, "the message end flag is missing on the last record or set before it"},
    ReasonRow{Reason::record_chunk, "a chunked record breaks the chunking rules"},
    ReasonRow{Reason::record_tnf, "a record's type name format is reserved or does not match its lengths"},
    ReasonRow{Reason::record_index, "the message has no record at that index"},
    ReasonRow{Reason::uri_prefix, "the URI record's prefix code is reserved"},
    ReasonRow{Reason::text_status, "the text record's status byte is reserved or its language runs past it"},
    ReasonRow{Reason::text_encoding, "the text is not well-formed UTF-8 or UTF-16, or holds a NUL"},
    ReasonRow{Reason::value_copies, "the three copies of the value do not agree"},
    ReasonRow{Reason::value_address, "the address bytes are not an address and its inverse twice"},
    ReasonRow{Reason::access_inverted, "the access bits do not match their inverted copies"},
    ReasonRow{Reason::access_condition, "an access condition is outside 0 to 7"},
};

}  // namespace

std::string_view reason_text(Reason reason) {
    for (const ReasonRow& row : kReasonRows)
        if (row.reason == reason) return row.text;
    return "unknown reason";
}

}  // namespace icrw::protocol
