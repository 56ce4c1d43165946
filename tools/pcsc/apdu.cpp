// Splitting command APDUs and composing responses (see apdu.h).
#include "apdu.h"

namespace icrw::pcsc {

std::optional<CommandApdu> apdu_split(std::span<const uint8_t> raw) {
    if (raw.size() < kApduHeaderSize) return std::nullopt;
    CommandApdu a{raw[0], raw[1], raw[2], raw[3], {}, std::nullopt};
    const std::span<const uint8_t> body = raw.subspan(kApduHeaderSize);
    if (body.empty()) return a;
    if (body.size() == 1) {
        a.le = body[0];
        return a;
    }
    // Lc 00 opens the extended forms, which the storage commands never need.
    const std::size_t lc = body[0];
    if (lc == 0 || body.size() < 1 + lc || body.size() > 2 + lc) return std::nullopt;
    a.data = body.subspan(1, lc);
    if (body.size() == 2 + lc) a.le = body[1 + lc];
    return a;
}

std::vector<uint8_t> apdu_response(uint16_t status, std::span<const uint8_t> data) {
    std::vector<uint8_t> out(data.begin(), data.end());
    out.push_back(static_cast<uint8_t>(status >> 8));
    out.push_back(static_cast<uint8_t>(status));
    return out;
}

std::vector<uint8_t> apdu_read_response(std::span<const uint8_t> data, std::optional<std::size_t> le) {
    const std::size_t want = le.value_or(0);
    if (want == 0 || want == data.size()) return apdu_response(sw::kOk, data);
    if (want < data.size()) return apdu_response(sw::kOk, data.first(want));
    return apdu_response(sw::kEndOfData, data);
}

}  // namespace icrw::pcsc
