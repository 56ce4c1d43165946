// Composing the driver's responses (see apdu.h).
#include "apdu.h"

namespace icrw::pcsc {

std::vector<uint8_t> apdu_response(uint16_t status, std::span<const uint8_t> data) {
    std::vector<uint8_t> out(data.begin(), data.end());
    // The high byte goes first, so 0x6282 ends the response as 62 82.
    out.push_back(static_cast<uint8_t>(status >> 8));
    out.push_back(static_cast<uint8_t>(status));
    return out;
}

std::vector<uint8_t> apdu_read_response(std::span<const uint8_t> data, std::optional<std::size_t> le) {
    const std::size_t want = le.value_or(0);
    if (want == 0 || want == data.size()) return apdu_response(sw::kOk, data);
    // The comparison keeps first() within the span, as its count must not exceed the size.
    if (want < data.size()) return apdu_response(sw::kOk, data.first(want));
    // Empty data with a nonzero Le also ends here, as the status word alone.
    return apdu_response(sw::kEndOfData, data);
}

}  // namespace icrw::pcsc
