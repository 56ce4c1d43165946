// Integer and XOR conversions between integers, bytes and hex text.
//
// Two byte orders live side by side: most significant byte first in the
// ulong/uint family and in "%08X" command fields; least significant first
// in longtoascii/asciitolong, the order of the amounts and balances that the
// purse commands exchange with the reader.
#include <cstdint>

#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"

using namespace icrw;

// A negative value is written as its two's-complement bytes, so that
// asciitolong reads back every value longtoascii writes.
extern "C" int32_t ICRW_CALL longtoascii(int32_t value, unsigned char* out) {
    if (out == nullptr) return report_status(ST_PARAM2);
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
    return 0;
}

extern "C" int32_t ICRW_CALL asciitolong(const unsigned char* bytes, int32_t* out) {
    if (bytes == nullptr) return report_status(ST_PARAM1);
    if (out == nullptr) return report_status(ST_PARAM2);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[i];
    *out = static_cast<int32_t>(v);
    return 0;
}
