// Integer and XOR conversions between integers, bytes and hex text.
//
// Two byte orders live side by side: most significant byte first in the
// ulong/uint family and in "%08X" command fields; least significant first
// in longtoascii/asciitolong, the order of the amounts and balances that the
// purse commands exchange with the reader.
//
// Two status behaviours as well: longtoascii and asciitolong sit inside the
// purse commands' road and, like the hex codec, report only a refusal; the
// other eight are caller-facing utilities that end every call with a report,
// so a success leaves ST_OK as the last status.
//
// The argument tests run in argument order and nothing is written before
// they all pass. The XOR forms compute into an area of their own first, so
// an output that overlaps an input gives the result of separate buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "convert/hex.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"

using namespace icrw;

namespace {

constexpr std::size_t kIntegerBytes = 4;
constexpr std::size_t kMaxIntegerTextLength = 2 * kIntegerBytes;  // hextoulong, hextouint
constexpr std::size_t kMaxXorBytes = 256;                          // straxorstrb
constexpr std::size_t kMaxXorTextLength = 256;                     // first text of straxorstrb_h

// Big-endian: byte 0 is the most significant.
uint32_t integer_from_bytes(const uint8_t* bytes) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < kIntegerBytes; ++i) v = v << 8 | bytes[i];
    return v;
}

void integer_to_bytes(uint32_t value, uint8_t* out) {
    for (std::size_t i = 0; i < kIntegerBytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (kIntegerBytes - 1 - i)));
}

// Whole bytes, within the function's limit.
bool hex_text_is_valid(std::size_t length, std::size_t limit) {
    return length % 2 == 0 && length <= limit;
}

// hextoulong and hextouint: the same tests, the same decoding, and only
// the value taken from the decoded area differs. A text shorter than 8
// characters fills the leading bytes and the rest stay zero, so "1A2B"
// reads as 1A2B0000.
int32_t integer_from_text(const char* text, uint32_t* out, uint32_t (*value_of)(const uint8_t* area)) {
    if (text == nullptr) return report_status(ST_PARAM1);
    if (out == nullptr) return report_status(ST_PARAM2);
    const std::size_t length = std::strlen(text);
    if (!hex_text_is_valid(length, kMaxIntegerTextLength)) return report_status(ST_PARAM1);
    uint8_t area[kIntegerBytes] = {};
    hex_decode(text, length / 2, area);
    *out = value_of(area);
    return report_status(ST_OK);
}

}  // namespace

extern "C" int32_t ICRW_CALL hextoulong(const char* text, uint32_t* out) {
    const icrw::ExportCall call;
    return integer_from_text(text, out, integer_from_bytes);
}

// Characters beyond the fourth count for the length test only.
extern "C" int32_t ICRW_CALL hextouint(const char* text, uint32_t* out) {
    const icrw::ExportCall call;
    return integer_from_text(text, out, [](const uint8_t* area) -> uint32_t {
        return static_cast<uint32_t>(area[0]) << 8 | area[1];
    });
}

extern "C" int32_t ICRW_CALL ulongtohex(uint32_t value, char* out) {
    const icrw::ExportCall call;
    if (out == nullptr) return report_status(ST_PARAM2);
    uint8_t bytes[kIntegerBytes];
    integer_to_bytes(value, bytes);
    hex_encode(bytes, kIntegerBytes, out);
    out[2 * kIntegerBytes] = '\0';
    return report_status(ST_OK);
}

extern "C" int32_t ICRW_CALL uinttohex(int32_t value, char* out) {
    const icrw::ExportCall call;
    if (out == nullptr) return report_status(ST_PARAM2);
    const auto v = static_cast<uint32_t>(value);
    const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    hex_encode(bytes, sizeof bytes, out);
    out[2 * sizeof bytes] = '\0';
    return report_status(ST_OK);
}

// Only `length` bytes are read: a caller who promises fewer than four gets
// them as the leading bytes, the rest zero, as a short hex text does in
// hextoulong. Length 4 reads the four bytes in full.
extern "C" int32_t ICRW_CALL asciitoulong(int32_t length, const unsigned char* bytes, uint32_t* out) {
    const icrw::ExportCall call;
    if (length < 0 || length > static_cast<int32_t>(kIntegerBytes)) return report_status(ST_PARAM1);
    if (bytes == nullptr) return report_status(ST_PARAM2);
    if (out == nullptr) return report_status(ST_PARAM3);
    uint8_t area[kIntegerBytes] = {};
    std::memcpy(area, bytes, static_cast<std::size_t>(length));
    *out = integer_from_bytes(area);
    return report_status(ST_OK);
}

extern "C" int32_t ICRW_CALL ulongtoascii(uint32_t value, unsigned char* out) {
    const icrw::ExportCall call;
    if (out == nullptr) return report_status(ST_PARAM2);
    integer_to_bytes(value, out);
    return report_status(ST_OK);
}

extern "C" int32_t ICRW_CALL straxorstrb(int32_t length, const unsigned char* first,
                                         const unsigned char* second, unsigned char* out) {
    const icrw::ExportCall call;
    if (length < 0 || length > static_cast<int32_t>(kMaxXorBytes)) return report_status(ST_PARAM1);
    if (first == nullptr) return report_status(ST_PARAM2);
    if (second == nullptr) return report_status(ST_PARAM3);
    if (out == nullptr) return report_status(ST_PARAM4);
    const auto n = static_cast<std::size_t>(length);
    uint8_t result[kMaxXorBytes];
    for (std::size_t i = 0; i < n; ++i) result[i] = first[i] ^ second[i];
    if (n != 0) std::memcpy(out, result, n);
    return report_status(ST_OK);
}

// The second text must cover the first with whole bytes: a shorter or odd
// one would leave result bytes without a value, so it is refused after the
// tests of the first text. Only its first length(first) characters are
// decoded; anything beyond them is ignored, however long.
extern "C" int32_t ICRW_CALL straxorstrb_h(const char* first, const char* second, char* out) {
    const icrw::ExportCall call;
    if (first == nullptr) return report_status(ST_PARAM1);
    if (second == nullptr) return report_status(ST_PARAM2);
    if (out == nullptr) return report_status(ST_PARAM3);
    const std::size_t first_length = std::strlen(first);
    if (!hex_text_is_valid(first_length, kMaxXorTextLength)) return report_status(ST_PARAM1);
    const std::size_t second_length = std::strlen(second);
    if (second_length < first_length || second_length % 2 != 0) return report_status(ST_PARAM2);

    const std::size_t n = first_length / 2;
    uint8_t a[kMaxXorTextLength / 2];
    uint8_t b[kMaxXorTextLength / 2];
    hex_decode(first, n, a);
    hex_decode(second, n, b);
    for (std::size_t i = 0; i < n; ++i) a[i] ^= b[i];
    hex_encode(a, n, out);
    out[2 * n] = '\0';
    return report_status(ST_OK);
}

// A negative value is written as its two's-complement bytes, so that
// asciitolong reads back every value longtoascii writes.
extern "C" int32_t ICRW_CALL longtoascii(int32_t value, unsigned char* out) {
    const icrw::ExportCall call;
    if (out == nullptr) return report_status(ST_PARAM2);
    const auto v = static_cast<uint32_t>(value);
    for (std::size_t i = 0; i < kIntegerBytes; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
    return 0;
}

extern "C" int32_t ICRW_CALL asciitolong(const unsigned char* bytes, int32_t* out) {
    const icrw::ExportCall call;
    if (bytes == nullptr) return report_status(ST_PARAM1);
    if (out == nullptr) return report_status(ST_PARAM2);
    uint32_t v = 0;
    for (std::size_t i = kIntegerBytes; i-- > 0;) v = v << 8 | bytes[i];
    *out = static_cast<int32_t>(v);
    return 0;
}
