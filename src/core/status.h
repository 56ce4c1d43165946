// Status codes and operation codes.
//
// One signed 32-bit code space holds both the library's own outcomes
// (22 and 10001..10029) and the reader's status bytes (0..255), without
// offset: a reader status byte 22 reads exactly like ST_ALREADY_OPEN.
// The numbers are the public header's (icrw_ext.h names them for callers).
// Operation codes name the command under way; they choose the message group
// that turns a status into a message and an error number.
#pragma once

#include <cstdint>

#include "icrw/icrw_ext.h"

namespace icrw {

inline constexpr int32_t ST_ALREADY_OPEN = ICRW_E_ALREADY_OPEN;
inline constexpr int32_t ST_OK = ICRW_E_COMMAND_OK;
inline constexpr int32_t ST_PARAM1 = ICRW_E_ARGUMENT1;
inline constexpr int32_t ST_PARAM2 = ICRW_E_ARGUMENT2;
inline constexpr int32_t ST_PARAM3 = ICRW_E_ARGUMENT3;
inline constexpr int32_t ST_PARAM4 = ICRW_E_ARGUMENT4;
inline constexpr int32_t ST_PARAM5 = ICRW_E_ARGUMENT5;
inline constexpr int32_t ST_PORT_OPEN = ICRW_E_PORT_OPEN;
inline constexpr int32_t ST_PORT_CLOSE = ICRW_E_PORT_CLOSE;
inline constexpr int32_t ST_READ_TIMEOUT = ICRW_E_READ_TIMEOUT;
inline constexpr int32_t ST_WRITE_TIMEOUT = ICRW_E_WRITE_TIMEOUT;
inline constexpr int32_t ST_NAK_LIMIT = ICRW_S_NAK_LIMIT;
inline constexpr int32_t ST_RESEND_LIMIT = ICRW_S_RESEND_LIMIT;
inline constexpr int32_t ST_TRACE_OPEN = ICRW_S_TRACE_OPEN;
// The calling thread's session has been freed (icrw_session_free).
inline constexpr int32_t ST_NO_SESSION = ICRW_E_NO_SESSION;
// A wait for a card, or for it to leave, reached its time-out
// (icrw_wait_card, icrw_wait_removal).
inline constexpr int32_t ST_WAIT_TIMEOUT = ICRW_E_WAIT_TIMEOUT;
// A wait was cancelled (icrw_wait_cancel, or its session freed).
inline constexpr int32_t ST_WAIT_CANCELLED = ICRW_E_WAIT_CANCELLED;
// A network line's connection was reset or ended during a command: the
// link failed, the reader did not fall silent.
inline constexpr int32_t ST_LINK_LOST = ICRW_E_LINK_LOST;

inline constexpr int32_t OP_OPEN_READER = 0;
inline constexpr int32_t OP_CLOSE_READER = 1;
inline constexpr int32_t OP_SELECT_ADF = 2;
inline constexpr int32_t OP_OPEN_CARD = 3;
inline constexpr int32_t OP_CLOSE_CARD = 4;
inline constexpr int32_t OP_WRITE_FILE = 5;
inline constexpr int32_t OP_WRITE_KEY = 6;
inline constexpr int32_t OP_READ_FILE = 7;
inline constexpr int32_t OP_LOAD_KEY = 8;
inline constexpr int32_t OP_CHANGE_BAUD = 9;
inline constexpr int32_t OP_READ_BLOCK = 10;
inline constexpr int32_t OP_WRITE_BLOCK = 11;
inline constexpr int32_t OP_GET_BALANCE = 15;
inline constexpr int32_t OP_PRO_DECREMENT = 16;
inline constexpr int32_t OP_DECREMENT = 17;
inline constexpr int32_t OP_INCREMENT = 18;
inline constexpr int32_t OP_PRO_COMMAND = 26;
inline constexpr int32_t OP_CLOSE_PRO = 27;
inline constexpr int32_t OP_SAM_COMMAND = 28;
inline constexpr int32_t OP_SAM_RESET = 29;
inline constexpr int32_t OP_CHECK_PURSE = 30;
inline constexpr int32_t OP_CHECK_PURSE_FILE = 31;
inline constexpr int32_t OP_DECREMENT_PURSE = 32;
inline constexpr int32_t OP_DECREMENT_PURSE_FILE = 33;
inline constexpr int32_t OP_RESTORE_PURSE_FILE = 35;
inline constexpr int32_t OP_BEEP = 36;

}  // namespace icrw
