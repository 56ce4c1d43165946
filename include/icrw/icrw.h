/*
 * icrw.h - the public C interface of the icrw reader/writer driver.
 *
 * The library drives contactless card reader/writers, each on a serial port
 * (or a serial device server on the network).
 * Every function below is a plain C function with 32-bit arguments and a
 * 32-bit signed result. Unless a function says otherwise its result is:
 *
 *     0   success
 *     1   failure (a refused argument, or the reader answered with a failure)
 *    -1   failure of the serial link (port, write or read time-out)
 *
 * After any call, getwyicerror() gives a message (GBK-encoded Chinese text,
 * at most 21 bytes with its terminator) and an error number for the outcome.
 * A call that talks to the reader with none open (before open_reader, or
 * after close_reader) returns -1 with 10022; its arguments are checked
 * first, so a refused one gives its own number even then.
 *
 * Sessions: each reader is driven through a session, a connection of its
 * own with its port, line speed, trace, work buffers and lock. Every
 * function below works on the calling thread's session; a thread starts on
 * the default session 0, and a program that never chooses another sees one
 * connection. icrw_ext.h makes, chooses and frees sessions
 * (icrw_session_new, icrw_session_use, icrw_session_free), so that one
 * process drives several readers at once (docs/sessions.md).
 *
 * Threads: every function may be called from any thread. Calls on one
 * session take turns, so two threads never mix its data (a call blocks for
 * as long as its exchange with the reader takes); calls on different
 * sessions run at the same time. The last status is kept per thread:
 * getwyicerror() tells the calling thread about its own last call,
 * whatever other threads did since. A program with one thread sees no
 * difference.
 *
 * Names: a function ending in _h takes and returns card data as hex text
 * (two upper-case digits per byte on output, either case on input); the same
 * name without _h takes and returns raw bytes. In the conversion names
 * "ascii" means raw bytes and "hex" means hex text.
 *
 * On Windows the functions use the stdcall convention (ICRW_CALL) and are
 * exported under their undecorated names from icrw.dll.
 */
#ifndef ICRW_ICRW_H
#define ICRW_ICRW_H

#include <stdint.h>

#if defined(_WIN32)
#define ICRW_CALL __stdcall
#if defined(ICRW_BUILDING) || defined(ICRW_STATIC)
/* icrw.dll exports through src/entry/icrw.def alone: a dllexport here would
 * add the decorated stdcall names (name@N) beside the undecorated ones.
 * ICRW_STATIC: the program links the library's static form. */
#define ICRW_API
#else
#define ICRW_API __declspec(dllimport)
#endif
#else
#define ICRW_CALL
#if defined(ICRW_BUILDING)
#define ICRW_API __attribute__((visibility("default")))
#else
#define ICRW_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error query and trace ------------------------------------------- */

/* Message and error number of the last outcome. message: buffer of at least
 * 21 bytes, receives GBK text and NUL. Returns the error number (0 for a
 * success answer of the reader, 10001 for a library-level success). A null
 * buffer is refused: the last status becomes 10003 and the result is 1.
 * The last outcome is the calling thread's last call, or, for a thread that
 * has made no call on its session, the last call any thread made there. */
ICRW_API int32_t ICRW_CALL getwyicerror(char* message);

/* on != 0: log every frame sent and every byte read to the file at path
 * (created or emptied; on POSIX a symlink as its last component, or
 * anything but a regular file, or an existing file another user owns, is
 * refused with 10025 and left untouched; icrw_last_os_error says why).
 * on == 0: stop logging and close the file.
 * Key bytes of load-key requests, of trailer-block writes and of the answers
 * to trailer-block reads are written as zero, and so is the BCC of each such
 * frame. 0 on success; 1 with status 10003 for a null path, 1 with status
 * 10025 when the file cannot be opened (tracing is then off). */
ICRW_API int32_t ICRW_CALL enterdebug(const char* path, int32_t on);

/* ---- Hex text codec -------------------------------------------------- */

/* Hex text (even length, at most 1024 characters) to bytes. out: at least
 * strlen(text)/2 + 1 bytes; receives the bytes and one zero byte. Input and
 * output may overlap. 0 on success without touching the last status; 1 with
 * 10003 (text null, odd or too long) or 10004 (out null). */
ICRW_API int32_t ICRW_CALL hextoascii(const char* text, unsigned char* out);

/* length bytes (0..512) to upper-case hex text. out: at least 2*length + 1
 * bytes. May overlap. 0 on success without touching the last status; 1 with
 * 10003 (data null), 10004 (length out of range), 10005 (out null). */
ICRW_API int32_t ICRW_CALL asciitohex(const unsigned char* data, int32_t length, char* out);

/* Value of one hex digit character ('a' and 'A' give 10). Other characters
 * give values outside 0..15 ('G' gives 16). Never fails. */
ICRW_API int32_t ICRW_CALL hextodec(int32_t digit);

/* ---- Integer and XOR conversions ------------------------------------- */

/* Hex text of up to 8 characters (even) to an integer, most significant
 * byte first; a shorter text gives the leading bytes ("1A2B" -> 0x1A2B0000). */
ICRW_API int32_t ICRW_CALL hextoulong(const char* text, uint32_t* out);
/* value to 8 hex characters, most significant first. out: 9 bytes. */
ICRW_API int32_t ICRW_CALL ulongtohex(uint32_t value, char* out);
/* 4 bytes, most significant first, to an integer. length: 0..4. */
ICRW_API int32_t ICRW_CALL asciitoulong(int32_t length, const unsigned char* bytes, uint32_t* out);
/* value to 4 bytes, most significant first, no terminator. */
ICRW_API int32_t ICRW_CALL ulongtoascii(uint32_t value, unsigned char* out);
/* First two bytes of a hex text of up to 8 characters, as 0..65535. */
ICRW_API int32_t ICRW_CALL hextouint(const char* text, uint32_t* out);
/* Low 16 bits of value to 4 hex characters. out: 5 bytes. */
ICRW_API int32_t ICRW_CALL uinttohex(int32_t value, char* out);
/* out[i] = first[i] ^ second[i] for length bytes (0..256). */
ICRW_API int32_t ICRW_CALL straxorstrb(int32_t length, const unsigned char* first,
                                       const unsigned char* second, unsigned char* out);
/* XOR of two hex texts; second at least as long as first, first at most 256
 * characters. out: strlen(first) + 1 bytes, upper-case hex text. */
ICRW_API int32_t ICRW_CALL straxorstrb_h(const char* first, const char* second, char* out);
/* value to 4 bytes, least significant first (two's complement). Returns 0
 * without touching the last status. */
ICRW_API int32_t ICRW_CALL longtoascii(int32_t value, unsigned char* out);
/* 4 bytes, least significant first, to a signed integer. Returns 0 without
 * touching the last status. */
ICRW_API int32_t ICRW_CALL asciitolong(const unsigned char* bytes, int32_t* out);

/* ---- Time conversions ------------------------------------------------ */

/* Current local time as "%Y%m%d%H%M%S" (14 digits). out: 15 bytes. Returns
 * 0 with status 10001; 1 with 10003 for a null out. */
ICRW_API int32_t ICRW_CALL get_time(char* out);
/* Time text (14 digits, local time; missing fields of a shorter text read
 * as zero) to seconds since 1970 UTC; -1 in *out for a time outside the
 * 32-bit range. Returns 0 without touching the last status; 1 with 10003
 * (text null) or 10004 (out null). */
ICRW_API int32_t ICRW_CALL stimetoltime(const char* text, int32_t* out);
/* Seconds since 1970 UTC to a local time text. out: 16 bytes; an empty text
 * for a negative value. Returns 0 without touching the last status; 1 with
 * 10004 for a null out. */
ICRW_API int32_t ICRW_CALL ltimetostime(int32_t seconds, char* out);

/* ---- Reader connection ----------------------------------------------- */

/* Open COM port_number (1..256), find the line speed the reader answers at
 * and set its clock to clock_text (14 digits, as get_time gives). The speed
 * probe tries the remembered speed (115200 at load, then the last one that
 * answered or was changed to), then 9600, 115200, 19200 and 38400 without
 * the remembered one: four attempts, about 2 s each when silent. Results:
 * 0 opened; 1 with the reader's status (port stays open) or a refused
 * argument; 22 status when already open; -1 with 10019 (port cannot be
 * opened) or 10021 (no answer at any speed; port closed). */
ICRW_API int32_t ICRW_CALL open_reader(int32_t port_number, const char* clock_text);
/* Tell the reader to close and release the port (released on every path). */
ICRW_API int32_t ICRW_CALL close_reader(void);
/* Change the line speed of reader and port: 9600, 19200, 38400, any other
 * value means 115200. The port follows only when the reader accepts (status
 * 1; result 0, status 10001); a reader that refuses keeps its speed, and so
 * do the port and the remembered speed (result 1, the reader's status). */
ICRW_API int32_t ICRW_CALL changebaudrate(int32_t speed);

/* ---- Reader utilities ------------------------------------------------ */

/* Six bytes of reader information and a zero byte. out: 7 bytes. */
ICRW_API int32_t ICRW_CALL getreaderinfo(unsigned char* out);
/* Sound the buzzer count (0..10) times for duration (500..6000); the call
 * then waits count * duration / 5 milliseconds. */
ICRW_API int32_t ICRW_CALL beep_command(int32_t count, int32_t duration);
/* Accepted for compatibility; has no effect. Returns 0. */
ICRW_API int32_t ICRW_CALL SelectCardType(int32_t card_type);

/* ---- Card selection -------------------------------------------------- */

/* Open the card in the field. Hex forms: out of 11 bytes receives the 5-byte
 * serial number as 10 hex characters, or an empty text. Byte forms: out of 6
 * bytes receives 5 bytes and a zero byte, or a single zero byte. */
ICRW_API int32_t ICRW_CALL opencard(unsigned char* out);
ICRW_API int32_t ICRW_CALL opencard_h(char* out);
/* selector: 0..255, sent as one byte. */
ICRW_API int32_t ICRW_CALL opencard_x(int32_t selector, unsigned char* out);
ICRW_API int32_t ICRW_CALL opencard_x_h(int32_t selector, char* out);
ICRW_API int32_t ICRW_CALL open_more_card(unsigned char* out);
ICRW_API int32_t ICRW_CALL open_more_card_h(char* out);
/* Halt the card. */
ICRW_API int32_t ICRW_CALL closecard(void);

/* ---- Sector keys and data blocks ------------------------------------- */

/* key_mode: 0 (key A) or 1 (key B). key_number: 0..48. key: 6 bytes, or 12
 * hex characters in the _h form. */
ICRW_API int32_t ICRW_CALL loadkey(int32_t key_mode, int32_t key_number, const unsigned char* key);
ICRW_API int32_t ICRW_CALL loadkey_h(int32_t key_mode, int32_t key_number, const char* key);
/* block: 0..63. out: 17 bytes (16 and a zero byte), or 33 in the _h form. */
ICRW_API int32_t ICRW_CALL readblock(int32_t key_mode, int32_t block, unsigned char* out);
ICRW_API int32_t ICRW_CALL readblock_h(int32_t key_mode, int32_t block, char* out);
/* block: 0..63 and not a trailer block (block % 4 != 3). data: 16 bytes, or
 * 32 hex characters. */
ICRW_API int32_t ICRW_CALL writeblock(int32_t key_mode, int32_t block, const unsigned char* data);
ICRW_API int32_t ICRW_CALL writeblock_h(int32_t key_mode, int32_t block, const char* data);
/* Rewrite the trailer block of sector (0..15): keys and access bits. */
ICRW_API int32_t ICRW_CALL writekey(int32_t key_mode, int32_t sector, const unsigned char* data);
ICRW_API int32_t ICRW_CALL writekey_h(int32_t key_mode, int32_t sector, const char* data);

/* ---- Application directory and files --------------------------------- */

/* Select the application directory (the two names are the same command). */
ICRW_API int32_t ICRW_CALL selectadf(void);
ICRW_API int32_t ICRW_CALL verifycard(void);
/* Select one application: app_id is 4 hex characters. */
ICRW_API int32_t ICRW_CALL selectadf_x(const char* app_id);
/* Read count bytes at offset (0..4095) of a file: app_id 4 hex characters,
 * file_id 2 (4 in the _x forms); (offset % 16) + count at most 240. out:
 * count + 1 bytes, or 2 * count + 1 in the _h forms. */
ICRW_API int32_t ICRW_CALL readfile(const char* app_id, const char* file_id, int32_t offset,
                                    int32_t count, unsigned char* out);
ICRW_API int32_t ICRW_CALL readfile_h(const char* app_id, const char* file_id, int32_t offset,
                                      int32_t count, char* out);
ICRW_API int32_t ICRW_CALL readfile_x(const char* app_id, const char* file_id, int32_t offset,
                                      int32_t count, unsigned char* out);
ICRW_API int32_t ICRW_CALL readfile_x_h(const char* app_id, const char* file_id, int32_t offset,
                                        int32_t count, char* out);
/* Write bytes at offset of a file. Byte forms: count bytes (at most 246, 245
 * for _x). Hex forms: hex_len characters (even, at most 492, 490 for _x). */
ICRW_API int32_t ICRW_CALL writefile(const char* app_id, const char* file_id, int32_t offset,
                                     int32_t count, const unsigned char* data);
ICRW_API int32_t ICRW_CALL writefile_h(const char* app_id, const char* file_id, int32_t offset,
                                       int32_t hex_len, const char* data);
ICRW_API int32_t ICRW_CALL writefile_x(const char* app_id, const char* file_id, int32_t offset,
                                       int32_t count, const unsigned char* data);
ICRW_API int32_t ICRW_CALL writefile_x_h(const char* app_id, const char* file_id, int32_t offset,
                                         int32_t hex_len, const char* data);

/* ---- Purses and values ----------------------------------------------- */

/* Balance of a CPU-card application into *out: the first four data bytes of a
 * status-1 answer, least significant first; 0 for any other answer. */
ICRW_API int32_t ICRW_CALL progetbalance(const char* app_id, int32_t* out);
/* Debit or credit amount (0 or more) on a value file; out (9 bytes) receives
 * the 8 hex characters of the reader's answer. */
ICRW_API int32_t ICRW_CALL decrement(const char* app_id, const char* file_id, int32_t amount,
                                     char* out);
ICRW_API int32_t ICRW_CALL increment(const char* app_id, const char* file_id, int32_t amount,
                                     char* out);
/* CPU-card debit: data is 7 bytes (14 hex characters in the _h form); out
 * receives 4 bytes and a zero byte (8 hex characters and NUL). A null out is
 * refused before anything is sent (10004 in the byte form, 10006 in the _h
 * form), so a debit that went out is never reported as refused. */
ICRW_API int32_t ICRW_CALL prodecrement(const char* app_id, int32_t amount,
                                        const unsigned char* data, unsigned char* out);
ICRW_API int32_t ICRW_CALL prodecrement_h(const char* app_id, int32_t amount, const char* data,
                                          char* out);
/* Purse debit by sector (key_mode 0/1, sector 0..15) or by file; *out gets
 * the value the reader answers with (0 unless it carries four bytes). */
ICRW_API int32_t ICRW_CALL decrement_purse(int32_t key_mode, int32_t sector, int32_t amount,
                                           int32_t* out);
ICRW_API int32_t ICRW_CALL decrement_purse_file(const char* app_id, const char* file_id,
                                                int32_t amount, int32_t* out);
/* Purse check; option 0 or 1 is passed to the reader. */
ICRW_API int32_t ICRW_CALL check_purse(int32_t key_mode, int32_t sector, int32_t option,
                                       int32_t* out);
ICRW_API int32_t ICRW_CALL check_purse_file(const char* app_id, const char* file_id,
                                            int32_t option, int32_t* out);
/* Purse restore; option 0 or 1 is passed to the reader. */
ICRW_API int32_t ICRW_CALL restore_purse(int32_t key_mode, int32_t sector, int32_t option);
ICRW_API int32_t ICRW_CALL restore_purse_file(const char* app_id, const char* file_id,
                                              int32_t option);

/* ---- CPU card and SAM pass-through ----------------------------------- */

/* Send an APDU to the CPU card (pro_) or the SAM (sam_). Hex forms: apdu is
 * hex text of at most 504 characters, out (505 bytes) receives the response
 * data as hex text. Byte forms: apdu ends at its first zero byte (4 to 252
 * bytes), out (253 bytes) receives the response bytes and a zero byte.
 * The byte forms cannot carry a zero byte: a command that measures fewer
 * than 4 bytes (CLA, INS, P1, P2) up to its first zero byte is refused with
 * 10003 and nothing is sent. APDUs belong in the hex forms, which carry any
 * byte. */
ICRW_API int32_t ICRW_CALL pro_command(const unsigned char* apdu, unsigned char* out);
ICRW_API int32_t ICRW_CALL pro_command_h(const char* apdu, char* out);
ICRW_API int32_t ICRW_CALL sam_command(const unsigned char* apdu, unsigned char* out);
ICRW_API int32_t ICRW_CALL sam_command_h(const char* apdu, char* out);
/* Reset the SAM; out receives its answer (505 bytes hex, 253 bytes raw). */
ICRW_API int32_t ICRW_CALL sam_reset(unsigned char* out);
ICRW_API int32_t ICRW_CALL sam_reset_h(char* out);
/* Close the CPU card. */
ICRW_API int32_t ICRW_CALL close_pro(void);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_ICRW_H */
