// icrw_key_b_readable: the card's key-B rule for callers, so that no
// binding decodes the access bits again. Reads the trailer's access bytes
// with the protocol catalogue's coding; touches no context.
#include <cstdint>

#include "icrw/icrw_ext.h"
#include "protocol/access.h"
#include "protocol/catalogue.h"

extern "C" int32_t ICRW_CALL icrw_key_b_readable(const unsigned char* trailer) {
    namespace protocol = icrw::protocol;
    if (trailer == nullptr) return -1;
    const protocol::DecodedAccess access = protocol::access_decode(trailer + protocol::kAccessOffset);
    if (!access.valid) return -1;
    return protocol::key_b_readable(access.conditions[protocol::kBlocksPerSector - 1]) ? 1 : 0;
}
