/*
 * icrw_posix.h - extension of the icrw interface on POSIX systems.
 *
 * On Windows, open_reader(n, ...) opens "\\.\COMn". On POSIX the library
 * opens /dev/ttyS<n-1> for COM n unless the caller has mapped that number
 * to another device (a USB adapter, a pseudo-terminal) with icrw_map_port.
 */
#ifndef ICRW_ICRW_POSIX_H
#define ICRW_ICRW_POSIX_H

#include "icrw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Make COM port_number (1..256) open device instead of /dev/ttyS<n-1>; the
 * path is copied. Mapping to an empty text restores the default. Returns 0,
 * or 1 for a port number outside 1..256 or a null device. The last status is
 * left alone: this is set-up, not a reader command. */
ICRW_API int32_t ICRW_CALL icrw_map_port(int32_t port_number, const char* device);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_ICRW_POSIX_H */
