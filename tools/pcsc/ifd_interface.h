// pcsc-lite's driver interface, included with C linkage: ifdhandler.h
// declares the IFDH functions without it, and pcscd finds them by their C
// names.
#pragma once

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}
