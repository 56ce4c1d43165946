// Why a card layout codec refused its input: the reasons the MAD, NDEF,
// value block and access bit codecs give, as the numbers of the ICRW_LAYOUT_
// constants in icrw_ext.h (the one list every binding is generated from),
// with an English text each for the tools.
#pragma once

#include <cstdint>
#include <string_view>

#include "icrw/icrw_ext.h"

namespace icrw::protocol {

enum class Reason : int32_t {
    ok = ICRW_LAYOUT_OK,
    bad_argument = ICRW_LAYOUT_BAD_ARGUMENT,
    too_small = ICRW_LAYOUT_TOO_SMALL,
    mad_absent = ICRW_LAYOUT_MAD_ABSENT,
    mad_version = ICRW_LAYOUT_MAD_VERSION,
    mad_crc = ICRW_LAYOUT_MAD_CRC,
    mad_info = ICRW_LAYOUT_MAD_INFO,
    tlv_truncated = ICRW_LAYOUT_TLV_TRUNCATED,
    tlv_length = ICRW_LAYOUT_TLV_LENGTH,
    tlv_no_message = ICRW_LAYOUT_TLV_NO_MESSAGE,
    too_long = ICRW_LAYOUT_TOO_LONG,
    record_truncated = ICRW_LAYOUT_RECORD_TRUNCATED,
    record_begin = ICRW_LAYOUT_RECORD_BEGIN,
    record_end = ICRW_LAYOUT_RECORD_END,
    record_chunk = ICRW_LAYOUT_RECORD_CHUNK,
    record_tnf = ICRW_LAYOUT_RECORD_TNF,
    record_index = ICRW_LAYOUT_RECORD_INDEX,
    uri_prefix = ICRW_LAYOUT_URI_PREFIX,
    text_status = ICRW_LAYOUT_TEXT_STATUS,
    text_encoding = ICRW_LAYOUT_TEXT_ENCODING,
    value_copies = ICRW_LAYOUT_VALUE_COPIES,
    value_address = ICRW_LAYOUT_VALUE_ADDRESS,
    access_inverted = ICRW_LAYOUT_ACCESS_INVERTED,
    access_condition = ICRW_LAYOUT_ACCESS_CONDITION,
};

// The English text of a reason; an unknown number has a text of its own.
std::string_view reason_text(Reason reason);

}  // namespace icrw::protocol
