// pcsc-lite's driver interface, included with C linkage: ifdhandler.h
// declares the IFDH functions without it, and pcscd finds them by their C
// names.
//
// The slots' logic (ifd_reader.h) also serves `icrw vpcd`, which is built
// without pcsc-lite's header (on Windows there is none): there the few
// types and codes the slots speak in are given here, with pcsc-lite's
// values, and no IFDH function exists.
#pragma once

#if __has_include(<ifdhandler.h>)
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}
#else
#include <cstdint>

using DWORD = uint32_t;
using PDWORD = DWORD*;
using UCHAR = unsigned char;
using PUCHAR = UCHAR*;
using RESPONSECODE = long;

#define MAX_ATR_SIZE 33
#define IFD_POWER_UP 500
#define IFD_POWER_DOWN 501
#define IFD_RESET 502
#define IFD_SUCCESS 0
#define IFD_ERROR_POWER_ACTION 608
#define IFD_COMMUNICATION_ERROR 612
#define IFD_NOT_SUPPORTED 614
#define IFD_ICC_PRESENT 615
#define IFD_ICC_NOT_PRESENT 616
#define IFD_ERROR_INSUFFICIENT_BUFFER 618
#define TAG_IFD_ATR 0x0303
#define SCARD_ATTR_ICC_PRESENCE 0x00090300
#define SCARD_ATTR_ICC_INTERFACE_STATUS 0x00090301
#define SCARD_ATTR_ATR_STRING 0x00090303
#endif
