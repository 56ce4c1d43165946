/*
 * icrw_ext.h - extensions of the icrw interface, for diagnosis and set-up.
 *
 * These functions come beside the 68 of icrw.h and never change them: the
 * shared library exports them too, and icrw.dll numbers them from ordinal
 * 69 on. The diagnosis functions, like getwyicerror, describe the calling
 * thread's last call.
 */
#ifndef ICRW_ICRW_EXT_H
#define ICRW_ICRW_EXT_H

#include "icrw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reader status byte (0..255) of the answer that the calling thread's
 * last reader or card command received, or -1 when that call received no
 * validated answer (a refused argument, a link failure, a conversion). */
ICRW_API int32_t ICRW_CALL icrw_last_reader_status(void);

/* The operating system's error of the calling thread's last port failure
 * (opening, setting up, writing or reading the port): returns its code
 * (errno on POSIX, GetLastError() or the Winsock error on Windows; on POSIX
 * a host name that does not resolve gives getaddrinfo's negative EAI_
 * code), or 0 when the last call had no port failure. text (text_size
 * bytes, may be null) receives the system's description, device
 * (device_size bytes, may be null) the device path or URL that failed
 * ("/dev/ttyUSB0", "\\.\COM3", "rfc2217://10.0.0.5:2217"); both are cut
 * to fit and NUL-terminated, and are empty when the code is 0. */
ICRW_API int32_t ICRW_CALL icrw_last_os_error(char* text, int32_t text_size, char* device,
                                              int32_t device_size);

/* Make COM port_number (1..256) open device instead of the platform's
 * default for that number (/dev/ttyS<n-1> on POSIX, "\\.\COMn" on Windows);
 * the path is copied. A device "rfc2217://HOST:PORT" or "tcp://HOST:PORT"
 * reaches the reader through a serial device server (HOST a name, an IPv4
 * address or an [IPv6] address). Mapping to an empty text restores the
 * default. Returns 0, or 1 for a port number outside 1..256, a null device
 * or a malformed URL (any device that starts with "scheme://"). The last
 * status is left alone: this is set-up, not a reader command. */
ICRW_API int32_t ICRW_CALL icrw_map_port(int32_t port_number, const char* device);

/* The speed in bits per second that the open port is set to now: the speed
 * open_reader found the reader at, or the one changebaudrate moved it to
 * (a changebaudrate the reader did not accept leaves it). 0 when no port
 * is open, -1 when the line's speed is not the library's to know (a line
 * whose far end sets it). The last status is left alone. */
ICRW_API int32_t ICRW_CALL icrw_line_speed(void);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_ICRW_EXT_H */
