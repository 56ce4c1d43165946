// NDEF on the memory card: the TLVs that carry a message in the data
// blocks of the NDEF sectors, the record layer of the message, and the
// well-known URI and Text records.
//
// The NDEF area is the data blocks (0..2) of the sectors the directory
// gives to NDEF, in ascending order, trailers left out. It holds TLVs:
// 00 (NULL, one byte), 03 (the NDEF message), FD (proprietary) and FE
// (terminator, one byte); every other type is skipped by its length. A
// length is one byte (00..FE) or FF followed by two bytes, high first.
//
// A record: a header byte (MB 80, ME 40, CF 20, SR 10, IL 08, TNF in bits
// 2-0), the type length, the payload length (one byte with SR, else four,
// high first), the id length (with IL), then type, id and payload. A
// chunked record is a first chunk (CF, its type) and chunks of TNF 6
// without type, the last without CF; it decodes as one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/layout_reason.h"
#include "protocol/mad.h"

namespace icrw::protocol {

inline constexpr uint8_t kTlvNull = 0x00;
inline constexpr uint8_t kTlvNdef = 0x03;
inline constexpr uint8_t kTlvProprietary = 0xFD;
inline constexpr uint8_t kTlvTerminator = 0xFE;
inline constexpr uint8_t kTlvLongLength = 0xFF;
inline constexpr uint16_t kTlvReservedLength = 0xFFFF;
inline constexpr std::size_t kNdefAreaMax = kMadSectors * kSectorDataSize;  // 720

// The message of the first NDEF message TLV of an area.
struct TlvDecoded {
    Reason reason = Reason::ok;
    std::span<const uint8_t> message;  // within the area
};
TlvDecoded tlv_decode(std::span<const uint8_t> area);

// The TLVs of a message (and a terminator where there is room), padded
// with NULL bytes to whole sectors' data; Reason::too_long when they need
// more than max_size bytes.
Reason tlv_encode(std::span<const uint8_t> message, std::size_t max_size, std::vector<uint8_t>& area);

// Bytes of TLV a message of this length takes, terminator left out.
std::size_t tlv_size(std::size_t message_length);

enum Tnf : uint8_t {
    kTnfEmpty = 0,
    kTnfWellKnown = 1,
    kTnfMedia = 2,
    kTnfAbsoluteUri = 3,
    kTnfExternal = 4,
    kTnfUnknown = 5,
    kTnfUnchanged = 6,
    kTnfReserved = 7,
};
inline constexpr uint8_t kFlagMb = 0x80, kFlagMe = 0x40, kFlagCf = 0x20, kFlagSr = 0x10, kFlagIl = 0x08;
inline constexpr uint8_t kTnfMask = 0x07;
inline constexpr std::size_t kMaxTypeOrId = 255;

struct Record {
    uint8_t tnf = kTnfEmpty;
    std::vector<uint8_t> type, id, payload;
    bool chunked = false;  // read from chunks
};

struct RecordsDecoded {
    Reason reason = Reason::ok;
    std::vector<Record> records;
};
// Every record of a message; an empty message has none.
RecordsDecoded records_decode(std::span<const uint8_t> message);

// Appends a record to a well-formed message (MB on the first, ME moved to
// the new last), short form where the payload allows.
Reason record_append(std::vector<uint8_t>& message, uint8_t tnf, std::span<const uint8_t> type,
                     std::span<const uint8_t> id, std::span<const uint8_t> payload);

// The well-known types' names and payloads.
inline constexpr std::string_view kTypeUri = "U";
inline constexpr std::string_view kTypeText = "T";

std::vector<uint8_t> uri_payload(std::string_view uri);
Reason uri_from_payload(std::span<const uint8_t> payload, std::string& uri);

inline constexpr uint8_t kTextUtf16 = 0x80, kTextReserved = 0x40, kTextLanguageMask = 0x3F;
// Reason::bad_argument for a language longer than 63 bytes.
Reason text_payload(std::string_view language, std::string_view utf8, std::vector<uint8_t>& payload);
// The text in UTF-8 whatever the record's encoding.
Reason text_from_payload(std::span<const uint8_t> payload, std::string& language, std::string& utf8);

}  // namespace icrw::protocol
