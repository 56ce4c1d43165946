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
