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
 *
 * Before the functions come the numbers a caller needs, as C89 macros:
 * the error numbers, the reader's status bytes, the card's layout, the
 * arguments' limits, the ports and the fixed buffer sizes. The library is
 * built from them, and every binding carries them under the same names
 * (scripts/gen-bindings.py).
 */
#ifndef ICRW_ICRW_EXT_H
#define ICRW_ICRW_EXT_H

#include "icrw.h"

/* ---- Error numbers ---------------------------------------------------- */

/* What getwyicerror returns. The reader's answers give 0 (success) or a
 * failure number of the command's own (1..33); the library's own outcomes
 * give 22 or a number from 10001 on. One number can stand for several
 * messages (1 is "no card in the field" for a card command, "failed" for
 * beep_command); the message tells them apart. docs/errors.md lists every
 * pair of number and message. */
#define ICRW_E_SUCCESS 0            /* the reader answered success */
#define ICRW_E_FAILED 1             /* no card in the field, or the command failed */
#define ICRW_E_SELECT_ADF 4         /* no such application directory */
#define ICRW_E_OPEN_CARD 5          /* the card could not be opened */
#define ICRW_E_CLOSE_CARD 6         /* the card could not be closed */
#define ICRW_E_WRITE_FILE 7         /* the card refused the file write */
#define ICRW_E_WRITE_KEY 8          /* the card refused the trailer write */
#define ICRW_E_READ_FILE 9          /* the card refused the file read */
#define ICRW_E_LOAD_KEY 10          /* the reader refused the key */
#define ICRW_E_READ_BLOCK 12        /* the card refused the block read */
#define ICRW_E_WRITE_BLOCK 13       /* the card refused the block write */
#define ICRW_E_READ_CARD 15         /* the card could not be read (purses) */
#define ICRW_E_OPERATION 16         /* the card or the SAM did not answer */
#define ICRW_E_SEVERAL_CARDS 17     /* more than one card in the field */
#define ICRW_E_DIRECTORY 18         /* application directory or file missing or damaged */
#define ICRW_E_MAC 19               /* message authentication (MAC) failed */
#define ICRW_E_GPB 20               /* the general purpose byte says there is no directory */
#define ICRW_E_AUTHENTICATION 21    /* the card refused the key */
#define ICRW_E_ALREADY_OPEN 22      /* open_reader: the reader is already open */
#define ICRW_E_CLOCK 23             /* open_reader: the reader refused the clock setting */
#define ICRW_E_COMMAND 24           /* the command failed (and every other status) */
#define ICRW_E_LENGTH 25            /* wrong data length */
#define ICRW_E_PURSE_SHORT 30       /* not enough value in the purse */
#define ICRW_E_PURSE_FORMAT 31      /* the purse block is not a value block */
#define ICRW_E_PURSE 33             /* the purse operation failed */
#define ICRW_E_COMMAND_OK 10001     /* done by the library (no reader answer involved) */
#define ICRW_E_ARGUMENT1 10003      /* the function's first argument is refused */
#define ICRW_E_ARGUMENT2 10004      /* the second argument is refused */
#define ICRW_E_ARGUMENT3 10005      /* the third argument is refused */
#define ICRW_E_ARGUMENT4 10006      /* the fourth argument is refused */
#define ICRW_E_ARGUMENT5 10007      /* the fifth argument is refused */
#define ICRW_E_PORT_OPEN 10019      /* the port cannot be opened */
#define ICRW_E_PORT_CLOSE 10020     /* the port cannot be closed */
#define ICRW_E_READ_TIMEOUT 10021   /* no answer from the reader in time */
#define ICRW_E_WRITE_TIMEOUT 10022  /* the request could not be sent in time */
#define ICRW_E_NO_SESSION 10026     /* the calling thread's session was freed */
#define ICRW_E_WAIT_TIMEOUT 10027   /* a wait for a card, or for it to leave, reached its time-out */
#define ICRW_E_WAIT_CANCELLED 10028 /* a wait was cancelled (icrw_wait_cancel, or its session freed) */
#define ICRW_E_LINK_LOST 10029      /* a network line's connection was reset or ended in a command */

/* Library statuses that getwyicerror reports under the command's failure
 * number (24 for most commands) rather than as numbers of their own. */
#define ICRW_S_NAK_LIMIT 10023      /* the reader refused the request too often */
#define ICRW_S_RESEND_LIMIT 10024   /* the answer stayed damaged after every resend */
#define ICRW_S_TRACE_OPEN 10025     /* enterdebug: the trace file cannot be opened */

/* ---- Reader status bytes ---------------------------------------------- */

/* The status byte of the reader's answer, as icrw_last_reader_status
 * returns it; the message groups of getwyicerror turn it into an error
 * number. */
#define ICRW_READER_NO_CARD 0x00
#define ICRW_READER_OK 0x01
#define ICRW_READER_SEVERAL_CARDS 0x02
#define ICRW_READER_COMMAND_ERROR 0x6E  /* the CPU card or SAM refused the APDU */
#define ICRW_READER_FAILED 0x80
#define ICRW_READER_AUTH_FAILED 0x81
#define ICRW_READER_LENGTH_ERROR 0x82
#define ICRW_READER_DIRECTORY_INVALID 0x83
#define ICRW_READER_GPB_INVALID 0x84
#define ICRW_READER_NOT_FOUND 0x85
#define ICRW_READER_MAC_ERROR 0x89      /* to the clock setting: the clock was refused */
#define ICRW_READER_SELECT_FAILED 0x91
#define ICRW_READER_PURSE_SHORT 0xA0
#define ICRW_READER_PURSE_FAILED 0xA1
#define ICRW_READER_PURSE_FORMAT 0xA2

/* ---- Card layout ------------------------------------------------------ */

/* The memory card the block commands address: sectors of four blocks, the
 * last block of each (block % 4 == 3) the sector's trailer: key A, the
 * access bits, the general purpose byte and key B. */
#define ICRW_SECTORS 16
#define ICRW_BLOCKS_PER_SECTOR 4
#define ICRW_BLOCKS (ICRW_SECTORS * ICRW_BLOCKS_PER_SECTOR)
#define ICRW_BLOCK_SIZE 16
#define ICRW_KEY_SIZE 6
#define ICRW_TRAILER_KEY_A_OFFSET 0
#define ICRW_TRAILER_ACCESS_OFFSET 6
#define ICRW_TRAILER_ACCESS_SIZE 3
#define ICRW_TRAILER_GPB_OFFSET 9
#define ICRW_TRAILER_KEY_B_OFFSET 10
/* A sector's trailer condition is C1 C2 C3 of its block 3 read as a
 * number, 0..7. Bit n of ICRW_KEY_B_READABLE_CONDITIONS is set when key B
 * is readable under condition n: the card then keeps key B as data, not
 * as a key, and refuses it as one (ICRW_E_AUTHENTICATION); the hint says
 * so in words (icrw_key_b_readable tells it from a trailer). */
#define ICRW_KEY_B_READABLE_CONDITIONS 0x07
#define ICRW_KEY_B_READABLE_HINT "key B is readable here, so the card does not accept it as a key"

/* ---- Arguments -------------------------------------------------------- */

/* key_number of loadkey: 0..ICRW_KEY_NUMBER_MAX. */
#define ICRW_KEY_NUMBER_MAX 48

/* beep_command: count 0..ICRW_BEEP_COUNT_MAX, duration
 * ICRW_BEEP_DURATION_MIN..ICRW_BEEP_DURATION_MAX. */
#define ICRW_BEEP_COUNT_MAX 10
#define ICRW_BEEP_DURATION_MIN 500
#define ICRW_BEEP_DURATION_MAX 6000

/* ---- Ports and sessions ----------------------------------------------- */

/* COM numbers run from 1 to ICRW_PORT_MAX (open_reader, icrw_map_port). */
#define ICRW_PORT_MAX 256
/* Sessions that can be live besides the default one (icrw_session_new). */
#define ICRW_SESSIONS_MAX 64

/* ---- Buffer sizes ----------------------------------------------------- */

/* The fixed sizes, in bytes, of the buffers the functions write, named
 * ICRW_SIZE_<FUNCTION>_<ARGUMENT> (input texts: their characters without
 * the NUL). Each equals what the function's comment says. */
#define ICRW_SIZE_GETWYICERROR_MESSAGE 21
#define ICRW_SIZE_ULONGTOHEX_OUT 9
#define ICRW_SIZE_ULONGTOASCII_OUT 4
#define ICRW_SIZE_UINTTOHEX_OUT 5
#define ICRW_SIZE_LONGTOASCII_OUT 4
#define ICRW_SIZE_GET_TIME_OUT 15
#define ICRW_SIZE_LTIMETOSTIME_OUT 16
#define ICRW_SIZE_GETREADERINFO_OUT 7
#define ICRW_SIZE_OPENCARD_OUT 6
#define ICRW_SIZE_OPENCARD_H_OUT 11
#define ICRW_SIZE_OPENCARD_X_OUT 6
#define ICRW_SIZE_OPENCARD_X_H_OUT 11
#define ICRW_SIZE_OPEN_MORE_CARD_OUT 6
#define ICRW_SIZE_OPEN_MORE_CARD_H_OUT 11
#define ICRW_SIZE_LOADKEY_KEY 6
#define ICRW_SIZE_LOADKEY_H_KEY 12
#define ICRW_SIZE_READBLOCK_OUT 17
#define ICRW_SIZE_READBLOCK_H_OUT 33
#define ICRW_SIZE_WRITEBLOCK_DATA 16
#define ICRW_SIZE_WRITEBLOCK_H_DATA 32
#define ICRW_SIZE_WRITEKEY_DATA 16
#define ICRW_SIZE_WRITEKEY_H_DATA 32
#define ICRW_SIZE_DECREMENT_OUT 9
#define ICRW_SIZE_INCREMENT_OUT 9
#define ICRW_SIZE_PRODECREMENT_DATA 7
#define ICRW_SIZE_PRODECREMENT_OUT 5
#define ICRW_SIZE_PRODECREMENT_H_DATA 14
#define ICRW_SIZE_PRODECREMENT_H_OUT 9
#define ICRW_SIZE_PRO_COMMAND_OUT 253
#define ICRW_SIZE_PRO_COMMAND_H_OUT 505
#define ICRW_SIZE_SAM_COMMAND_OUT 253
#define ICRW_SIZE_SAM_COMMAND_H_OUT 505
#define ICRW_SIZE_SAM_RESET_OUT 253
#define ICRW_SIZE_SAM_RESET_H_OUT 505
#define ICRW_SIZE_ICRW_KEY_B_READABLE_TRAILER 16
#define ICRW_SIZE_ICRW_WAIT_CARD_SERIAL 11
#define ICRW_SIZE_ICRW_WAIT_REMOVAL_SERIAL 11
/* Room for the longest English explanation and its NUL
 * (icrw_last_explanation, icrw_error_explanation). */
#define ICRW_EXPLANATION_SIZE 128
/* File commands: the highest offset, the most bytes one read spans
 * ((offset % 16) + count of readfile) and the most bytes one write takes
 * (one less for writefile_x). */
#define ICRW_FILE_OFFSET_MAX 4095
#define ICRW_READFILE_COUNT_MAX 240
#define ICRW_WRITEFILE_COUNT_MAX 246

/* ---- Waiting for a card ----------------------------------------------- */

/* Results of icrw_wait_card and icrw_wait_removal besides 0, 1 and -1. */
#define ICRW_WAIT_TIMEOUT 2    /* the time-out passed; error 10027 */
#define ICRW_WAIT_CANCELLED 3  /* icrw_wait_cancel, or the session freed; error 10028 */
#define ICRW_WAIT_OTHER_CARD 4 /* icrw_wait_removal: a different card came in its place */

/* The poll interval of a new session, in milliseconds, and its bounds: 50 ms
 * sees a tap of 150 ms at least twice. */
#define ICRW_POLL_INTERVAL_DEFAULT 50
#define ICRW_POLL_INTERVAL_MIN 10
#define ICRW_POLL_INTERVAL_MAX 1000

/* ---- Card layout codecs ----------------------------------------------- */

/* The reasons the card layout codecs give (icrw_layout_reason gives their
 * texts). */
#define ICRW_LAYOUT_OK 0
#define ICRW_LAYOUT_BAD_ARGUMENT 1     /* null buffer, size or number out of range */
#define ICRW_LAYOUT_TOO_SMALL 2        /* an output buffer is too small */
#define ICRW_LAYOUT_MAD_ABSENT 3       /* sector 0's GPB has no directory bit (80) */
#define ICRW_LAYOUT_MAD_VERSION 4      /* the directory is not version 1 */
#define ICRW_LAYOUT_MAD_CRC 5          /* the check byte does not match */
#define ICRW_LAYOUT_MAD_INFO 6         /* the info byte is not a sector 0..15 */
#define ICRW_LAYOUT_TLV_TRUNCATED 7    /* a TLV runs past the NDEF area */
#define ICRW_LAYOUT_TLV_LENGTH 8       /* a TLV length is the reserved FFFF */
#define ICRW_LAYOUT_TLV_NO_MESSAGE 9   /* no NDEF message TLV in the area */
#define ICRW_LAYOUT_TOO_LONG 10        /* the message does not fit */
#define ICRW_LAYOUT_RECORD_TRUNCATED 11 /* a record runs past the message */
#define ICRW_LAYOUT_RECORD_BEGIN 12    /* MB missing on the first record or set on another */
#define ICRW_LAYOUT_RECORD_END 13      /* ME missing on the last record or bytes after it */
#define ICRW_LAYOUT_RECORD_CHUNK 14    /* a chunked record breaks the chunk rules */
#define ICRW_LAYOUT_RECORD_TNF 15      /* reserved TNF, or lengths its TNF forbids */
#define ICRW_LAYOUT_RECORD_INDEX 16    /* no record at that index */
#define ICRW_LAYOUT_URI_PREFIX 17      /* a reserved URI prefix code */
#define ICRW_LAYOUT_TEXT_STATUS 18     /* a text record's reserved bit, or its language runs past */
#define ICRW_LAYOUT_TEXT_ENCODING 19   /* malformed UTF-8 or UTF-16, or a NUL */
#define ICRW_LAYOUT_VALUE_COPIES 20    /* a value block's three copies disagree */
#define ICRW_LAYOUT_VALUE_ADDRESS 21   /* a value block's address bytes disagree */
#define ICRW_LAYOUT_ACCESS_INVERTED 22 /* access bits unlike their inverted copies */
#define ICRW_LAYOUT_ACCESS_CONDITION 23 /* a condition outside 0..7 */

/* The fixed buffer of the layout trailer: key B, 6 bytes. */
#define ICRW_SIZE_ICRW_LAYOUT_TRAILER_KEY_B 6


#ifdef __cplusplus
extern "C" {
#endif

/* The reader status byte (0..255) of the answer that the calling thread's
 * last reader or card command received, or -1 when that call received no
 * validated answer (a refused argument, a link failure, a conversion). */
ICRW_API int32_t ICRW_CALL icrw_last_reader_status(void);

/* The operating system's error of the calling thread's last port failure
 * (opening, setting up, writing or reading the port) or trace file refusal
 * (enterdebug; device is then the path): returns its code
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

/* The English explanation of the calling thread's last status, as plain
 * ASCII: what getwyicerror's message says ("the card refused the key" for
 * 21 with its message). text (text_size bytes) receives it, cut to fit
 * and NUL-terminated; ICRW_EXPLANATION_SIZE bytes always suffice. Returns
 * the length of the whole explanation without its NUL (more than
 * text_size - 1 when it was cut), or -1 with an empty text when the last
 * status has no message. A null text or a text_size of 0 or less writes
 * nothing and still returns the length. The last status is left alone. */
ICRW_API int32_t ICRW_CALL icrw_last_explanation(char* text, int32_t text_size);

/* The English explanation of an error number, as icrw_last_explanation
 * writes it. For a number that stands for several messages (0, 1, 18) it
 * is what they have in common. Returns its length, or -1 with an empty
 * text for a number getwyicerror never returns. The last status is left
 * alone. */
ICRW_API int32_t ICRW_CALL icrw_error_explanation(int32_t error_number, char* text, int32_t text_size);

/* Whether the access bits of a sector trailer (16 bytes, as readblock
 * gives block 4n+3 with key A) make key B readable, so that the card
 * refuses it as a key: 1 readable, 0 key B is a key, -1 for a null
 * trailer or access bits whose inverted copies do not match (the card
 * treats such a sector as unusable). Sends nothing; the last status is
 * left alone. */
ICRW_API int32_t ICRW_CALL icrw_key_b_readable(const unsigned char* trailer);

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
 * unloading), ICRW_WAIT_TIMEOUT, ICRW_WAIT_CANCELLED and ICRW_WAIT_OTHER_CARD
 * (named with the poll interval's bounds before the functions). */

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

/* ---- card layouts: the directory, NDEF, value blocks, access bits ---- */

/* Codecs of what the memory card holds, on byte buffers: no reader I/O, no
 * last status. Each returns 0 (ICRW_LAYOUT_OK) or the reason it refused
 * its input, below; a refused call leaves its outputs unspecified and
 * never writes past an output's given size nor reads past an input's
 * given length. A text output is NUL-terminated and must have room for
 * its NUL. The card: 16 sectors of 4 blocks of 16 bytes; sector 0 holds
 * the directory (blocks 1 and 2) of the applications in sectors 1..15. */

/* The English text of a reason into text (text_size bytes, cut to fit).
 * Returns 0, or 1 for a null text or a text_size below 1. */
ICRW_API int32_t ICRW_CALL icrw_layout_reason(int32_t reason, char* text, int32_t text_size);

/* Decodes the directory from sector 0's 64 bytes (blocks 0..3, as read;
 * the trailer's GPB gives the version): aids (30 bytes) receives the two
 * stored bytes of sectors 1..15 in turn (application code, then function
 * cluster: NDEF, E103 in the directory's notation, is stored 03 E1), info
 * the info byte, crc the check byte computed over blocks 1 and 2's bytes
 * 1..31 (the stored one is byte 16 of the sector). Returns a reason after
 * filling every output when only the directory itself is at fault
 * (ICRW_LAYOUT_MAD_ABSENT, _VERSION, _CRC, _INFO). */
ICRW_API int32_t ICRW_CALL icrw_mad_decode(const unsigned char* sector, int32_t sector_size,
                                           unsigned char* aids, int32_t aids_size, int32_t* info,
                                           int32_t* crc);

/* Encodes blocks 1 and 2 of sector 0 (blocks, 32 bytes) from aids (30
 * bytes, stored order as icrw_mad_decode gives them) and info (0..15),
 * with the check byte. */
ICRW_API int32_t ICRW_CALL icrw_mad_encode(const unsigned char* aids, int32_t aids_size, int32_t info,
                                           unsigned char* blocks, int32_t blocks_size);

/* The trailer (16 bytes) of the directory sector (which 0, key A
 * A0A1A2A3A4A5, access bits 78 77 88, GPB C1) or of a readable and
 * writable NDEF sector (which 1, key A D3F7D3F7D3F7, access bits 7F 07 88,
 * GPB 40), with key_b (6 bytes) as key B. */
ICRW_API int32_t ICRW_CALL icrw_layout_trailer(int32_t which, const unsigned char* key_b,
                                               unsigned char* trailer, int32_t trailer_size);

/* The sectors whose directory entry in aids (30 bytes) is NDEF, ascending,
 * into sectors (sectors_size bytes, 15 always enough); count receives how
 * many. */
ICRW_API int32_t ICRW_CALL icrw_ndef_sectors(const unsigned char* aids, int32_t aids_size,
                                             unsigned char* sectors, int32_t sectors_size, int32_t* count);

/* The NDEF message of the first message TLV in area (area_length bytes:
 * the data blocks of the NDEF sectors in order, trailers left out) into
 * message (message_size bytes); message_length receives its length. */
ICRW_API int32_t ICRW_CALL icrw_ndef_tlv_decode(const unsigned char* area, int32_t area_length,
                                                unsigned char* message, int32_t message_size,
                                                int32_t* message_length);

/* The TLVs of message (message_length bytes, 0 for an empty message) with
 * a terminator where it fits, NULL-padded to whole sectors (48 bytes
 * each) into area (area_size bytes, at most 720 used); area_length
 * receives the bytes to write, sectors' worth. ICRW_LAYOUT_TOO_LONG when
 * the TLVs do not fit area_size. */
ICRW_API int32_t ICRW_CALL icrw_ndef_tlv_encode(const unsigned char* message, int32_t message_length,
                                                unsigned char* area, int32_t area_size, int32_t* area_length);

/* Checks a whole NDEF message (length bytes) and gives its number of
 * records in count (a chunked record counts once). */
ICRW_API int32_t ICRW_CALL icrw_ndef_record_count(const unsigned char* message, int32_t length, int32_t* count);

/* Record index (from 0) of a message: tnf receives its type name format,
 * type (type_size bytes), id (id_size bytes) and payload (payload_size
 * bytes, a chunked record's chunks joined) its fields, with their lengths
 * in type_length, id_length and payload_length. The whole message is
 * checked first. */
ICRW_API int32_t ICRW_CALL icrw_ndef_record_decode(const unsigned char* message, int32_t length, int32_t index,
                                                   int32_t* tnf, unsigned char* type, int32_t type_size,
                                                   int32_t* type_length, unsigned char* id, int32_t id_size,
                                                   int32_t* id_length, unsigned char* payload,
                                                   int32_t payload_size, int32_t* payload_length);

/* Appends a record to the well-formed message (length bytes, 0 to start
 * one) in message (message_size bytes): tnf 0..5, type and id (0..255
 * bytes each, null when their length is 0) and payload; the flags follow
 * (MB on the first record, ME moved to the new one, the short form for a
 * payload of up to 255 bytes). new_length receives the message's length. */
ICRW_API int32_t ICRW_CALL icrw_ndef_record_append(unsigned char* message, int32_t message_size, int32_t length,
                                                   int32_t tnf, const unsigned char* type, int32_t type_length,
                                                   const unsigned char* id, int32_t id_length,
                                                   const unsigned char* payload, int32_t payload_length,
                                                   int32_t* new_length);

/* The payload of a well-known URI record ("U") for uri (UTF-8), with the
 * longest prefix abbreviation that matches, into payload (payload_size
 * bytes); payload_length receives its length. */
ICRW_API int32_t ICRW_CALL icrw_ndef_uri_encode(const char* uri, unsigned char* payload, int32_t payload_size,
                                                int32_t* payload_length);

/* The URI of a URI record's payload (payload_length bytes), prefix
 * expanded, into uri (uri_size bytes). */
ICRW_API int32_t ICRW_CALL icrw_ndef_uri_decode(const unsigned char* payload, int32_t payload_length, char* uri,
                                                int32_t uri_size);

/* The payload of a well-known Text record ("T") in UTF-8: language (at
 * most 63 bytes, "en") and text, into payload (payload_size bytes). */
ICRW_API int32_t ICRW_CALL icrw_ndef_text_encode(const char* language, const char* text, unsigned char* payload,
                                                 int32_t payload_size, int32_t* payload_length);

/* The language (language_size bytes) and the text in UTF-8 (text_size
 * bytes) of a Text record's payload in UTF-8 or UTF-16. */
ICRW_API int32_t ICRW_CALL icrw_ndef_text_decode(const unsigned char* payload, int32_t payload_length,
                                                 char* language, int32_t language_size, char* text,
                                                 int32_t text_size);

/* A value block (block, 16 bytes) of value and address (0..255). */
ICRW_API int32_t ICRW_CALL icrw_value_encode(int32_t value, int32_t address, unsigned char* block,
                                             int32_t block_size);

/* The value and address of a value block (16 bytes), every copy checked. */
ICRW_API int32_t ICRW_CALL icrw_value_decode(const unsigned char* block, int32_t block_size, int32_t* value,
                                             int32_t* address);

/* The three access bytes (bytes, 3 bytes) for the conditions (C1C2C3 as a
 * number 0..7) of blocks 0, 1, 2 and the trailer, in conditions (4
 * bytes), with their inverted copies. */
ICRW_API int32_t ICRW_CALL icrw_access_encode(const unsigned char* conditions, int32_t conditions_size,
                                              unsigned char* bytes, int32_t bytes_size);

/* The conditions of blocks 0..3 (conditions, 4 bytes) of three access
 * bytes, refused when the inverted copies do not match. */
ICRW_API int32_t ICRW_CALL icrw_access_decode(const unsigned char* bytes, int32_t bytes_size,
                                              unsigned char* conditions, int32_t conditions_size);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_ICRW_EXT_H */
