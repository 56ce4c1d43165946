/*
 * icrw_ext.h - extensions of the icrw interface, for diagnosis and set-up.
 *
 * These functions come beside the 68 of icrw.h and never change them: the
 * shared library exports them too, and icrw.dll numbers them from ordinal
 * 69 on. Like getwyicerror, the diagnosis functions describe the calling
 * thread's last call.
 *
 * Sessions: one reader connection each, for a program that drives several
 * readers at once. Every function of icrw.h and of this header works on
 * the calling thread's session; a thread starts on the default session 0,
 * which a program that never calls these functions is all it ever uses.
 * Calls on different sessions run at the same time; calls on one session
 * take turns. The last status stays per thread. The session functions are
 * set-up, not reader commands: they leave the last status alone.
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
 * default. Each session has a map of its own, and a number that the
 * calling thread's session has not mapped opens what the default session
 * mapped it to: a mapping made on session 0 at start serves every session.
 * Returns 0, or 1 for a port number outside 1..256, a null device or a
 * malformed URL (any device that starts with "scheme://"). The last status
 * is left alone: this is set-up, not a reader command. */
ICRW_API int32_t ICRW_CALL icrw_map_port(int32_t port_number, const char* device);

/* The speed in bits per second that the open port is set to now: the speed
 * open_reader found the reader at, or the one changebaudrate moved it to
 * (a changebaudrate the reader did not accept leaves it). 0 when no port
 * is open, -1 when the line's speed is not the library's to know (a line
 * whose far end sets it). The last status is left alone. */
ICRW_API int32_t ICRW_CALL icrw_line_speed(void);

/* What the machine's configuration names, one line each, into out (size
 * bytes, NUL-terminated, cut short if it does not fit): every COM number
 * mapped by ICRW_PORTS or the configuration file (ICRW_CONFIG, else
 * /etc/icrw/ports.conf, or icrw.ini beside the DLL) and where, and every
 * entry refused and why. The configuration is read once, at the first
 * open_reader or at this call, whichever comes first; a mapping made with
 * icrw_map_port wins over it, and ICRW_PORTS over the file. Returns the
 * length of the whole text (0 when nothing is configured); out may be
 * null when size is 0. The last status is left alone. */
ICRW_API int32_t ICRW_CALL icrw_port_config(char* out, int32_t size);

/* Makes a session, with no port open, the line speed 115200 and no trace,
 * and returns its number: 1 or more, never a number given out before in
 * the life of the process. Returns -1 when 64 sessions besides the default
 * one are live, or once the library is unloading. */
ICRW_API int32_t ICRW_CALL icrw_session_new(void);

/* Makes session the calling thread's session; 0 is the default session.
 * Returns 0, or 1 (the thread's session unchanged) for a number that is
 * not a live session. */
ICRW_API int32_t ICRW_CALL icrw_session_use(int32_t session);

/* Closes the session's port (without a request to the reader) and its
 * trace, and frees it. Returns 0, or 1 (nothing done) for session 0, for
 * a number that is not a live session and for a session that a call of
 * another thread is using or waiting for. A thread still on a freed
 * session gets 10026 (result -1) from every later exchange and open,
 * never another reader, until it chooses a session again. The same device
 * cannot be open in two sessions: the second open_reader gets 10019. */
ICRW_API int32_t ICRW_CALL icrw_session_free(int32_t session);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_ICRW_EXT_H */
