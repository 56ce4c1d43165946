// The access conditions of a trailer block, asked for a key mode (see
// access.h).
#include "sim/access.h"

namespace sim {

std::optional<Conditions> access_conditions(const Block& trailer) {
    const protocol::DecodedAccess decoded = protocol::access_decode(trailer.data() + protocol::kAccessOffset);
    if (!decoded.valid) return std::nullopt;
    return decoded.conditions;
}

bool data_allowed(uint8_t condition, DataAccess op, int mode) {
    return protocol::allows(protocol::data_rights(condition, op), mode);
}

bool trailer_read_allowed(uint8_t condition, TrailerPart part, int mode) {
    return protocol::allows(protocol::trailer_rights(condition, part).read, mode);
}

bool trailer_write_allowed(uint8_t condition, TrailerPart part, int mode) {
    return protocol::allows(protocol::trailer_rights(condition, part).write, mode);
}

}  // namespace sim
