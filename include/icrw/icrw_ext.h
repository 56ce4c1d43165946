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

/* Waiting for a card.
 *
 * A kiosk, a turnstile or a till waits for a card, works with it and waits
 * for it to leave. These functions poll the reader of the calling thread's
 * session, every poll interval (icrw_set_poll_interval), holding that
 * session for the whole wait: calls of other threads on the same session
 * wait for it, calls on other sessions do not. Each poll is one exchange:
 *
 *   icrw_wait_card     the request of opencard_h (31 00 11);
 *   icrw_wait_removal  while the card is in a CPU-card session (a
 *                      pass-through or CPU-card purse command was answered
 *                      since it was opened, and neither close_pro nor
 *                      closecard since), an empty pass-through (88 with no
 *                      APDU): nothing reaches the card, and the reader
 *                      answers 00 once it holds the card no more; otherwise
 *                      the request of opencard_h, which re-selects a memory
 *                      card and loses nothing, since the reader authenticates
 *                      every block and purse command itself with its key
 *                      slots. Once the card is gone, one open request tells
 *                      an empty field from a different card.
 *
 * Results, besides 0 (a card), 1 (a refused argument or a reader answer
 * the wait cannot go on after) and -1 (the link failed, or the library is
 * unloading): */
#define ICRW_WAIT_TIMEOUT 2    /* the time-out passed; error 10027 */
#define ICRW_WAIT_CANCELLED 3  /* icrw_wait_cancel, or the session freed; error 10028 */
#define ICRW_WAIT_OTHER_CARD 4 /* icrw_wait_removal: a different card came in its place */

/* The poll interval of a new session, in milliseconds, and its bounds: 50 ms
 * sees a tap of 150 ms at least twice. */
#define ICRW_POLL_INTERVAL_DEFAULT 50
#define ICRW_POLL_INTERVAL_MIN 10
#define ICRW_POLL_INTERVAL_MAX 1000

/* Waits for a card in the field of the calling thread's session's reader:
 * polls until a card answers the open request, then returns 0 with its
 * serial number in serial (at least 11 bytes: 10 hex digits and a NUL),
 * the card opened exactly as opencard_h leaves it (getwyicerror then
 * answers as after opencard_h). timeout_ms: -1 waits without end, 0 polls
 * once, otherwise the wait ends that many milliseconds after it began with
 * ICRW_WAIT_TIMEOUT and the error number 10027; serial is then an empty
 * text. A cancel gives ICRW_WAIT_CANCELLED and 10028. A failed exchange
 * ends the wait with its own status (result -1); an answer without a
 * serial number (no card, several cards) is polled again. Refused: a
 * timeout_ms below -1 (10003) and a null serial (10004), result 1. */
ICRW_API int32_t ICRW_CALL icrw_wait_card(int32_t timeout_ms, char* serial);

/* Waits for the card that the session opened last (by any open, or by
 * icrw_wait_card) to leave the field: returns 0 once no card answers (the
 * last status ST_OK, 10001), or ICRW_WAIT_OTHER_CARD once a different card
 * answers in its place, its serial number then in serial (11 bytes, may
 * be null; an empty text otherwise) and that card opened as opencard_h
 * leaves it. With no card opened on the session since its reader was
 * opened, it waits for the field to be empty. A card taken away and
 * brought back within one poll interval is seen as staying, unless it was
 * in a CPU-card session, which it has then lost: it counts as gone.
 * timeout_ms, the time-out, the cancel and failures as icrw_wait_card;
 * refused: a timeout_ms below -1 (10003). */
ICRW_API int32_t ICRW_CALL icrw_wait_removal(int32_t timeout_ms, char* serial);

/* Ends the wait under way on session (0 the default session), from any
 * thread, without waiting for that session: the wait returns
 * ICRW_WAIT_CANCELLED within one poll (at once when it is between polls).
 * Returns 0 when a wait was under way, 1 when none was or session is not
 * a live session: a cancel is remembered by nothing, so the next wait
 * waits. The last status is left alone. */
ICRW_API int32_t ICRW_CALL icrw_wait_cancel(int32_t session);

/* Sets the poll interval of the calling thread's session, in milliseconds,
 * ICRW_POLL_INTERVAL_MIN to ICRW_POLL_INTERVAL_MAX: returns 0, or 1 (the
 * interval unchanged) outside the bounds. Waits for a wait under way on
 * the session to end. The last status is left alone. */
ICRW_API int32_t ICRW_CALL icrw_set_poll_interval(int32_t interval_ms);

/* The poll interval of the calling thread's session, in milliseconds. */
ICRW_API int32_t ICRW_CALL icrw_poll_interval(void);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_ICRW_EXT_H */
