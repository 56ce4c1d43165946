// hextoascii, asciitohex, hextodec.
//
// The two converters run inside every exchange and every byte form, so they
// must not disturb the last status on success: the exchange counts its
// retries in counters that any report would clear. Only a refusal reports.
// Input and output may be one buffer (the commands convert status bytes in
// place), so both directions are written to be overlap-safe.
#include "core/context.h"
#include "convert/hex.h"

#include <cstring>

#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"

namespace icrw {

void hex_decode(const char* text, std::size_t pairs, uint8_t* out) {
    // Each output byte lands at or before the two characters it came from
    // when out <= text, so a forward pass reads every pair before it is
    // overwritten. Any other overlap is decoded from a private copy.
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const auto* out_begin = reinterpret_cast<const unsigned char*>(out);
    const bool overlaps = out_begin > in && out_begin < in + 2 * pairs;
    unsigned char copy[kMaxHexTextLength];
    if (overlaps) {
        std::memcpy(copy, in, 2 * pairs);
        in = copy;
    }
    for (std::size_t i = 0; i < pairs; ++i)
        out[i] = static_cast<uint8_t>(hex_nibble(in[2 * i]) << 4 | hex_nibble(in[2 * i + 1]));
}

void hex_encode(const uint8_t* data, std::size_t length, char* out) {
    // Backwards: with out == data each byte is read before its two
    // characters overwrite it and the byte after it. Other overlaps copy.
    const auto* out_begin = reinterpret_cast<const uint8_t*>(out);
    const bool overlaps = out_begin < data + length && data < out_begin + 2 * length;
    uint8_t copy[kMaxHexBytes];
    if (overlaps && out_begin != data) {
        std::memcpy(copy, data, length);
        data = copy;
    }
    for (std::size_t i = length; i-- > 0;) {
        const uint8_t b = data[i];
        out[2 * i + 1] = hex_digit(b & 0x0Fu);
        out[2 * i] = hex_digit(b >> 4);
    }
}

}  // namespace icrw

using namespace icrw;

extern "C" int32_t ICRW_CALL hextoascii(const char* text, unsigned char* out) {
    const icrw::ExportCall call;
    if (text == nullptr) return report_status(ST_PARAM1);
    const std::size_t length = std::strlen(text);
    if (length % 2 != 0) return report_status(ST_PARAM1);
    if (length > kMaxHexTextLength) return report_status(ST_PARAM1);
    if (out == nullptr) return report_status(ST_PARAM2);
    const std::size_t pairs = length / 2;
    hex_decode(text, pairs, out);
    out[pairs] = 0;
    return 0;
}

extern "C" int32_t ICRW_CALL asciitohex(const unsigned char* data, int32_t length, char* out) {
    const icrw::ExportCall call;
    if (data == nullptr) return report_status(ST_PARAM1);
    if (length < 0 || length > static_cast<int32_t>(kMaxHexBytes)) return report_status(ST_PARAM2);
    if (out == nullptr) return report_status(ST_PARAM3);
    const auto n = static_cast<std::size_t>(length);
    hex_encode(data, n, out);
    out[2 * n] = '\0';
    return 0;
}

extern "C" int32_t ICRW_CALL hextodec(int32_t digit) {
    const icrw::ExportCall call;
    // The low byte as a signed character: codes above 0x7F are negative and
    // fall in the "below 'a'" branch.
    const int c = static_cast<signed char>(static_cast<uint8_t>(digit & 0xFF));
    if (c >= '0' && c <= '9') return c - 48;
    if (c < 0x61) return c - 55;
    return c - 87;
}
