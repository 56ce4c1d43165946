// Command APDUs of ISO 7816-4 in their short forms, as the simulated CPU
// card and SAM and the pcsc-lite driver read them.
//
// A command APDU is a four-byte header (CLA INS P1 P2) and a body: nothing,
// Le alone, Lc and data, or Lc, data and Le. Lc 00 would open the extended
// forms, which none of the commands here needs, so a body that fits no
// short form is a wrong length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace icrw::protocol {

inline constexpr std::size_t kApduHeaderSize = 4;

struct CommandApdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::span<const uint8_t> data;
    std::optional<std::size_t> le;  // Le 00 stands for "all there is"
};

// The four cases by length; nullopt for fewer than four bytes or a body
// whose Lc does not fit it.
inline std::optional<CommandApdu> apdu_split(std::span<const uint8_t> raw) {
    if (raw.size() < kApduHeaderSize) return std::nullopt;
    CommandApdu a{raw[0], raw[1], raw[2], raw[3], {}, std::nullopt};
    const std::span<const uint8_t> body = raw.subspan(kApduHeaderSize);
    if (body.empty()) return a;
    if (body.size() == 1) {
        a.le = body[0];
        return a;
    }
    const std::size_t lc = body[0];
    if (lc == 0 || body.size() < 1 + lc || body.size() > 2 + lc) return std::nullopt;
    a.data = body.subspan(1, lc);
    if (body.size() == 2 + lc) a.le = body[1 + lc];
    return a;
}

}  // namespace icrw::protocol
