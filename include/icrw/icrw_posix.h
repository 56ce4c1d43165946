/*
 * icrw_posix.h - the icrw extensions as POSIX programs have included them.
 *
 * On Windows, open_reader(n, ...) opens "\\.\COMn". On POSIX the library
 * opens /dev/ttyS<n-1> for COM n unless the caller has mapped that number
 * to another device (a USB adapter, a pseudo-terminal) with icrw_map_port.
 * icrw_map_port and the diagnosis functions are declared in icrw_ext.h,
 * which this header includes.
 */
#ifndef ICRW_ICRW_POSIX_H
#define ICRW_ICRW_POSIX_H

#include "icrw_ext.h"

#endif /* ICRW_ICRW_POSIX_H */
