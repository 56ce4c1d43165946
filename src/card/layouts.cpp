// The card layout codecs as exports: the directory, NDEF TLVs and records,
// the URI and Text payloads, value blocks and access bits, over the
// protocol layer's codecs. Each export tests its buffers, decodes or
// encodes, then copies out within the sizes its caller gave; none talks to
// the reader or touches the last status.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "protocol/access.h"
#include "protocol/layout_reason.h"
#include "protocol/mad.h"
#include "protocol/ndef.h"
#include "protocol/value_block.h"

namespace icrw {
namespace {

using protocol::Reason;

constexpr int32_t result(Reason r) { return static_cast<int32_t>(r); }

// An input of exactly `size` bytes, or of any length 0.. when size is -1.
bool input_ok(const unsigned char* p, int32_t length, int32_t size = -1) {
    if (length < 0 || (size >= 0 && length != size)) return false;
    return p != nullptr || length == 0;
}

bool output_ok(const void* p, int32_t size, std::size_t at_least = 1) {
    return p != nullptr && size >= 0 && static_cast<std::size_t>(size) >= at_least;
}

std::span<const uint8_t> span_of(const unsigned char* p, int32_t length) {
    return {p, static_cast<std::size_t>(length)};
}

// Copies bytes into an output of `size` bytes; false when they do not fit.
bool copy_out(std::span<const uint8_t> bytes, unsigned char* out, int32_t size) {
    if (bytes.size() > static_cast<std::size_t>(size)) return false;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return true;
}

bool copy_text(const std::string& text, char* out, int32_t size) {
    if (out == nullptr || size < 1 || text.size() >= static_cast<std::size_t>(size)) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

constexpr int32_t kAidBytes = static_cast<int32_t>(protocol::kMadAidBytes);

protocol::MadAids aids_of(const unsigned char* aids) {
    protocol::MadAids a{};
    std::copy_n(aids, a.size(), a.begin());
    return a;
}

// A record's field into its buffer, its length beside it.
bool field_out(const std::vector<uint8_t>& field, unsigned char* out, int32_t size, int32_t* length) {
    *length = static_cast<int32_t>(field.size());
    return field.empty() || (out != nullptr && size >= 0 && copy_out(field, out, size));
}

}  // namespace
}  // namespace icrw

using namespace icrw;

extern "C" int32_t ICRW_CALL icrw_layout_reason(int32_t reason, char* text, int32_t text_size) {
    if (text == nullptr || text_size < 1) return 1;
    const std::string_view t = protocol::reason_text(static_cast<Reason>(reason));
    const std::size_t n = std::min(t.size(), static_cast<std::size_t>(text_size) - 1);
    std::memcpy(text, t.data(), n);
    text[n] = '\0';
    return 0;
}

extern "C" int32_t ICRW_CALL icrw_mad_decode(const unsigned char* sector, int32_t sector_size, unsigned char* aids,
                                             int32_t aids_size, int32_t* info, int32_t* crc) {
    if (!input_ok(sector, sector_size, static_cast<int32_t>(protocol::kSectorSize)) || info == nullptr ||
        crc == nullptr || !output_ok(aids, aids_size))
        return result(Reason::bad_argument);
    if (aids_size < kAidBytes) return result(Reason::too_small);
    const protocol::MadDecoded mad =
        protocol::mad_decode(std::span<const uint8_t, protocol::kSectorSize>(sector, protocol::kSectorSize));
    std::copy(mad.aids.begin(), mad.aids.end(), aids);
    *info = mad.info;
    *crc = mad.computed_crc;
    return result(mad.reason);
}

extern "C" int32_t ICRW_CALL icrw_mad_encode(const unsigned char* aids, int32_t aids_size, int32_t info,
                                             unsigned char* blocks, int32_t blocks_size) {
    if (!input_ok(aids, aids_size, kAidBytes) || !output_ok(blocks, blocks_size))
        return result(Reason::bad_argument);
    if (info < 0 || info > protocol::kMadSectors) return result(Reason::mad_info);
    if (blocks_size < static_cast<int32_t>(protocol::kMadBlocksSize)) return result(Reason::too_small);
    std::array<uint8_t, protocol::kMadBlocksSize> out{};
    const Reason r = protocol::mad_encode(aids_of(aids), static_cast<uint8_t>(info), out);
    if (r == Reason::ok) std::copy(out.begin(), out.end(), blocks);
    return result(r);
}

extern "C" int32_t ICRW_CALL icrw_layout_trailer(int32_t which, const unsigned char* key_b, unsigned char* trailer,
                                                 int32_t trailer_size) {
    if ((which != 0 && which != 1) || key_b == nullptr || !output_ok(trailer, trailer_size))
        return result(Reason::bad_argument);
    if (trailer_size < static_cast<int32_t>(protocol::kBlockSize)) return result(Reason::too_small);
    protocol::Key b{};
    std::copy_n(key_b, b.size(), b.begin());
    const protocol::Trailer t =
        which == 0 ? protocol::make_trailer(protocol::kMadKeyA, protocol::kMadAccess, protocol::kMadGpb, b)
                   : protocol::make_trailer(protocol::kNdefKeyA, protocol::kNdefAccess, protocol::kNdefGpb, b);
    std::copy(t.begin(), t.end(), trailer);
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_ndef_sectors(const unsigned char* aids, int32_t aids_size, unsigned char* sectors,
                                               int32_t sectors_size, int32_t* count) {
    if (!input_ok(aids, aids_size, kAidBytes) || !output_ok(sectors, sectors_size, 0) || count == nullptr)
        return result(Reason::bad_argument);
    const std::vector<int> found = protocol::ndef_sectors(aids_of(aids));
    if (found.size() > static_cast<std::size_t>(sectors_size)) return result(Reason::too_small);
    for (std::size_t i = 0; i < found.size(); ++i) sectors[i] = static_cast<unsigned char>(found[i]);
    *count = static_cast<int32_t>(found.size());
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_ndef_tlv_decode(const unsigned char* area, int32_t area_length,
                                                  unsigned char* message, int32_t message_size,
                                                  int32_t* message_length) {
    if (!input_ok(area, area_length) || !output_ok(message, message_size, 0) || message_length == nullptr)
        return result(Reason::bad_argument);
    const protocol::TlvDecoded tlv = protocol::tlv_decode(span_of(area, area_length));
    if (tlv.reason != Reason::ok) return result(tlv.reason);
    if (!copy_out(tlv.message, message, message_size)) return result(Reason::too_small);
    *message_length = static_cast<int32_t>(tlv.message.size());
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_ndef_tlv_encode(const unsigned char* message, int32_t message_length,
                                                  unsigned char* area, int32_t area_size, int32_t* area_length) {
    if (!input_ok(message, message_length) || !output_ok(area, area_size, 0) || area_length == nullptr)
        return result(Reason::bad_argument);
    std::vector<uint8_t> out;
    const std::size_t room = std::min(static_cast<std::size_t>(area_size), protocol::kNdefAreaMax);
    const Reason r = protocol::tlv_encode(span_of(message, message_length), room, out);
    if (r != Reason::ok) return result(r);
    copy_out(out, area, area_size);
    *area_length = static_cast<int32_t>(out.size());
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_ndef_record_count(const unsigned char* message, int32_t length, int32_t* count) {
    if (!input_ok(message, length) || count == nullptr) return result(Reason::bad_argument);
    const protocol::RecordsDecoded d = protocol::records_decode(span_of(message, length));
    if (d.reason == Reason::ok) *count = static_cast<int32_t>(d.records.size());
    return result(d.reason);
}

extern "C" int32_t ICRW_CALL icrw_ndef_record_decode(const unsigned char* message, int32_t length, int32_t index,
                                                     int32_t* tnf, unsigned char* type, int32_t type_size,
                                                     int32_t* type_length, unsigned char* id, int32_t id_size,
                                                     int32_t* id_length, unsigned char* payload,
                                                     int32_t payload_size, int32_t* payload_length) {
    if (!input_ok(message, length) || tnf == nullptr || type_length == nullptr || id_length == nullptr ||
        payload_length == nullptr)
        return result(Reason::bad_argument);
    const protocol::RecordsDecoded d = protocol::records_decode(span_of(message, length));
    if (d.reason != Reason::ok) return result(d.reason);
    if (index < 0 || static_cast<std::size_t>(index) >= d.records.size()) return result(Reason::record_index);
    const protocol::Record& rec = d.records[static_cast<std::size_t>(index)];
    *tnf = rec.tnf;
    if (!field_out(rec.type, type, type_size, type_length) || !field_out(rec.id, id, id_size, id_length) ||
        !field_out(rec.payload, payload, payload_size, payload_length))
        return result(Reason::too_small);
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_ndef_record_append(unsigned char* message, int32_t message_size, int32_t length,
                                                     int32_t tnf, const unsigned char* type, int32_t type_length,
                                                     const unsigned char* id, int32_t id_length,
                                                     const unsigned char* payload, int32_t payload_length,
                                                     int32_t* new_length) {
    if (!output_ok(message, message_size, 0) || length < 0 || length > message_size || !input_ok(type, type_length) ||
        !input_ok(id, id_length) || !input_ok(payload, payload_length) || new_length == nullptr || tnf < 0 ||
        tnf > protocol::kTnfReserved)
        return result(Reason::bad_argument);
    std::vector<uint8_t> out(message, message + length);
    const Reason r = protocol::record_append(out, static_cast<uint8_t>(tnf), span_of(type, type_length),
                                             span_of(id, id_length), span_of(payload, payload_length));
    if (r != Reason::ok) return result(r);
    if (!copy_out(out, message, message_size)) return result(Reason::too_small);
    *new_length = static_cast<int32_t>(out.size());
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_ndef_uri_encode(const char* uri, unsigned char* payload, int32_t payload_size,
                                                  int32_t* payload_length) {
    if (uri == nullptr || !output_ok(payload, payload_size, 0) || payload_length == nullptr)
        return result(Reason::bad_argument);
    const std::vector<uint8_t> out = protocol::uri_payload(uri);
    if (!copy_out(out, payload, payload_size)) return result(Reason::too_small);
    *payload_length = static_cast<int32_t>(out.size());
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_ndef_uri_decode(const unsigned char* payload, int32_t payload_length, char* uri,
                                                  int32_t uri_size) {
    if (!input_ok(payload, payload_length) || !output_ok(uri, uri_size)) return result(Reason::bad_argument);
    std::string text;
    const Reason r = protocol::uri_from_payload(span_of(payload, payload_length), text);
    if (r != Reason::ok) return result(r);
    return copy_text(text, uri, uri_size) ? result(Reason::ok) : result(Reason::too_small);
}

extern "C" int32_t ICRW_CALL icrw_ndef_text_encode(const char* language, const char* text, unsigned char* payload,
                                                   int32_t payload_size, int32_t* payload_length) {
    if (language == nullptr || text == nullptr || !output_ok(payload, payload_size, 0) || payload_length == nullptr)
        return result(Reason::bad_argument);
    std::vector<uint8_t> out;
    const Reason r = protocol::text_payload(language, text, out);
    if (r != Reason::ok) return result(r);
    if (!copy_out(out, payload, payload_size)) return result(Reason::too_small);
    *payload_length = static_cast<int32_t>(out.size());
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_ndef_text_decode(const unsigned char* payload, int32_t payload_length,
                                                   char* language, int32_t language_size, char* text,
                                                   int32_t text_size) {
    if (!input_ok(payload, payload_length) || !output_ok(language, language_size) || !output_ok(text, text_size))
        return result(Reason::bad_argument);
    std::string lang, utf8;
    const Reason r = protocol::text_from_payload(span_of(payload, payload_length), lang, utf8);
    if (r != Reason::ok) return result(r);
    return copy_text(lang, language, language_size) && copy_text(utf8, text, text_size) ? result(Reason::ok)
                                                                                        : result(Reason::too_small);
}

extern "C" int32_t ICRW_CALL icrw_value_encode(int32_t value, int32_t address, unsigned char* block,
                                               int32_t block_size) {
    if (address < 0 || address > 0xFF || !output_ok(block, block_size)) return result(Reason::bad_argument);
    if (block_size < static_cast<int32_t>(protocol::kBlockSize)) return result(Reason::too_small);
    const protocol::BlockBytes b = protocol::value_encode(value, static_cast<uint8_t>(address));
    std::copy(b.begin(), b.end(), block);
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_value_decode(const unsigned char* block, int32_t block_size, int32_t* value,
                                               int32_t* address) {
    if (!input_ok(block, block_size, static_cast<int32_t>(protocol::kBlockSize)) || value == nullptr ||
        address == nullptr)
        return result(Reason::bad_argument);
    protocol::BlockBytes b{};
    std::copy_n(block, b.size(), b.begin());
    const Reason r = protocol::value_check(b);
    if (r != Reason::ok) return result(r);
    *value = *protocol::value_decode(b);
    *address = b[protocol::kValueAddressOffset];
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_access_encode(const unsigned char* conditions, int32_t conditions_size,
                                                unsigned char* bytes, int32_t bytes_size) {
    if (!input_ok(conditions, conditions_size, protocol::kBlocksPerSector) || !output_ok(bytes, bytes_size))
        return result(Reason::bad_argument);
    protocol::Conditions c{};
    for (std::size_t n = 0; n < c.size(); ++n) {
        if (conditions[n] > 7) return result(Reason::access_condition);
        c[n] = conditions[n];
    }
    if (bytes_size < static_cast<int32_t>(protocol::kAccessBytes)) return result(Reason::too_small);
    const protocol::AccessBytes a = protocol::access_encode(c);
    std::copy(a.begin(), a.end(), bytes);
    return result(Reason::ok);
}

extern "C" int32_t ICRW_CALL icrw_access_decode(const unsigned char* bytes, int32_t bytes_size,
                                                unsigned char* conditions, int32_t conditions_size) {
    if (!input_ok(bytes, bytes_size, static_cast<int32_t>(protocol::kAccessBytes)) ||
        !output_ok(conditions, conditions_size))
        return result(Reason::bad_argument);
    if (conditions_size < protocol::kBlocksPerSector) return result(Reason::too_small);
    const protocol::DecodedAccess d = protocol::access_decode(bytes);
    if (!d.valid) return result(Reason::access_inverted);
    std::copy(d.conditions.begin(), d.conditions.end(), conditions);
    return result(Reason::ok);
}
