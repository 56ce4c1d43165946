/*
 * import_consumer.c - a program linked against icrw.dll through an import
 * library alone, with no C runtime: built as MSVC's tools build, by clang
 * for the *-pc-windows-msvc targets and lld-link against icrw.lib, it shows
 * that the stdcall decoration of each call finds the undecorated export.
 *
 * It converts values, opens a COM port that has no device and reads the
 * outcome, then writes "icrw import consumer ok" and exits 0, or names the
 * first call that went wrong and exits 1.
 */
#include <stdint.h>

#include "icrw/icrw.h"

/* The few kernel32 functions it needs, declared as windows.h does. */
#define KERNEL32 __declspec(dllimport) __stdcall
KERNEL32 void *GetStdHandle(uint32_t which);
KERNEL32 int WriteFile(void *file, const void *data, uint32_t size, uint32_t *written, void *overlapped);
KERNEL32 void ExitProcess(uint32_t code);

static void say(const char *text) {
    uint32_t n = 0, written = 0;
    while (text[n] != '\0') ++n;
    WriteFile(GetStdHandle((uint32_t)-11), text, n, &written, 0);
}

static int same(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

static const char *first_failure(void) {
    char hex[16] = {0};
    unsigned char bytes[8] = {0};
    char message[64] = {0};
    uint32_t value = 0;
    if (ulongtohex(0x1A2B3C4Du, hex) != 0 || !same(hex, "1A2B3C4D")) return "ulongtohex";
    if (hextoulong("1A2B3C4D", &value) != 0 || value != 0x1A2B3C4Du) return "hextoulong";
    if (asciitohex((const unsigned char *)"\x01\xFE", 2, hex) != 0 || !same(hex, "01FE")) return "asciitohex";
    if (straxorstrb(2, (const unsigned char *)"\x0F\x0F", (const unsigned char *)"\xFF\x00", bytes) != 0 ||
        bytes[0] != 0xF0 || bytes[1] != 0x0F)
        return "straxorstrb";
    if (open_reader(250, "20240101000000") != -1) return "open_reader on a port without a device";
    if (getwyicerror(message) != 10019) return "getwyicerror after the failed open";
    return 0;
}

void consumer_start(void) {
    const char *failure = first_failure();
    if (failure != 0) {
        say("icrw import consumer failed: ");
        say(failure);
        say("\n");
        ExitProcess(1);
    }
    say("icrw import consumer ok\n");
    ExitProcess(0);
}
