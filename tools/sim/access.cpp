// The rights of the access conditions, asked for a key mode (see access.h).
#include "sim/access.h"

namespace sim {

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
