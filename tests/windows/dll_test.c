/*
 * dll_test.c - icrw.dll as a Windows application sees it.
 *
 * The program loads icrw.dll with LoadLibraryA, resolves the 68 exports by
 * name with GetProcAddress and calls them only through function pointers,
 * the way applications written in other languages do. In the 32-bit build
 * every call goes through call_stdcall below, which pushes the arguments
 * itself and checks that the function removed exactly them: a wrong calling
 * convention or a wrong argument count shows as a moved stack pointer. The
 * 64-bit build has one calling convention, in which the caller removes the
 * arguments, so there is no stack discipline to check there.
 *
 *   dll_test DLL exports
 *       Every export, several rounds in a row, with no reader attached:
 *       results, last statuses and the values the conversions compute.
 *   dll_test DLL exchanges PORT UNLOAD_PORT MISSING_PORT
 *       Real exchanges over "\\.\COM<PORT>" with the reader that
 *       tests/windows/wine_harness.py serves on a pseudo-terminal: the clock
 *       setting, a block read, a read time-out, closing, a port with no
 *       device, and an unload with the port open (on UNLOAD_PORT).
 *   dll_test DLL version VERSION DESCRIPTION_WORD
 *       The version resource: product name, file and product version
 *       VERSION (in the texts and in the fixed numbers), a description
 *       that holds DESCRIPTION_WORD.
 *   dll_test DLL reload PORT CYCLES
 *       CYCLES rounds of LoadLibraryA, open_reader on COM<PORT> (left
 *       open) and FreeLibrary: every open succeeds, and neither the
 *       process's TLS slots nor its working set grow.
 *
 * Output: one "ok - NAME" or "not ok - NAME: WHY" line per check, then
 * "dll-test: N passed, M failed"; the exit status is 0 only without failures.
 */
#include <windows.h>

#include <psapi.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../scenarios/check_lines.h"

/* ---- Checks ------------------------------------------------------------ */

static void check(int ok, const char *name, const char *why_format, ...) {
    va_list args;
    va_start(args, why_format);
    check_line(ok, name, why_format, args);
    va_end(args);
}

static void expect_text_of(const char *name, const char *got, const char *expected) {
    check(strcmp(got, expected) == 0, name, "\"%s\", expected \"%s\"", got, expected);
}

/* The calling convention of the exports, for calls through typed pointers. */
#if defined(__i386__)
#define ICRW_STDCALL __stdcall
#else
#define ICRW_STDCALL
#endif

static const char kReloadClock[] = "20240102030405";

/* ---- Calling through stdcall pointers ---------------------------------- */

#if defined(__i386__)
/* Calls fn with argc 32-bit arguments and stores in *stack_shift how far the
 * stack pointer moved across the call: 0 when the function removed exactly
 * its arguments, as the stdcall convention requires. The stack pointer is
 * restored from the frame afterwards, so a wrong function cannot derail the
 * test itself. */
int32_t call_stdcall(FARPROC fn, int argc, const uintptr_t *args, int32_t *stack_shift);
__asm__(
    ".text\n"
    ".globl _call_stdcall\n"
    "_call_stdcall:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 12(%ebp), %ecx\n"
    "    movl 16(%ebp), %esi\n"
    "    movl %esp, %ebx\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    decl %ecx\n"
    "    pushl (%esi,%ecx,4)\n"
    "    jmp 1b\n"
    "2:  call *8(%ebp)\n"
    "    movl %esp, %ecx\n"
    "    subl %ebx, %ecx\n"
    "    movl 20(%ebp), %edx\n"
    "    movl %ecx, (%edx)\n"
    "    leal -12(%ebp), %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");
#else
/* Calls fn with its argc arguments, each passed as one 64-bit word (an
 * int32_t parameter reads the low half); the words past argc are passed
 * too and go unused, which this convention allows. */
typedef intptr_t (*WordCall)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
static int32_t call_stdcall(FARPROC fn, int argc, const uintptr_t *args, int32_t *stack_shift) {
    uintptr_t words[5] = {0};
    memcpy(words, args, (size_t)argc * sizeof *args);
    *stack_shift = 0;
    const WordCall call = (WordCall)(void (*)(void))fn;
    return (int32_t)call(words[0], words[1], words[2], words[3], words[4]);
}
#endif

/* The 68 exports and their argument counts, in the byte order of their
 * names, which is also the order of their ordinals 1 to 68. */
typedef struct {
    const char *name;
    int argc;
} Export;

static const Export kExports[] = {
    {"SelectCardType", 1}, {"asciitohex", 3},      {"asciitolong", 2},
    {"asciitoulong", 3},   {"beep_command", 2},    {"changebaudrate", 1},
    {"check_purse", 4},    {"check_purse_file", 4}, {"close_pro", 0},
    {"close_reader", 0},   {"closecard", 0},       {"decrement", 4},
    {"decrement_purse", 4}, {"decrement_purse_file", 4}, {"enterdebug", 2},
    {"get_time", 1},       {"getreaderinfo", 1},   {"getwyicerror", 1},
    {"hextoascii", 2},     {"hextodec", 1},        {"hextouint", 2},
    {"hextoulong", 2},     {"increment", 4},       {"loadkey", 3},
    {"loadkey_h", 3},      {"longtoascii", 2},     {"ltimetostime", 2},
    {"open_more_card", 1}, {"open_more_card_h", 1}, {"open_reader", 2},
    {"opencard", 1},       {"opencard_h", 1},      {"opencard_x", 2},
    {"opencard_x_h", 2},   {"pro_command", 2},     {"pro_command_h", 2},
    {"prodecrement", 4},   {"prodecrement_h", 4},  {"progetbalance", 2},
    {"readblock", 3},      {"readblock_h", 3},     {"readfile", 5},
    {"readfile_h", 5},     {"readfile_x", 5},      {"readfile_x_h", 5},
    {"restore_purse", 3},  {"restore_purse_file", 3}, {"sam_command", 2},
    {"sam_command_h", 2},  {"sam_reset", 1},       {"sam_reset_h", 1},
    {"selectadf", 0},      {"selectadf_x", 1},     {"stimetoltime", 2},
    {"straxorstrb", 4},    {"straxorstrb_h", 3},   {"uinttohex", 2},
    {"ulongtoascii", 2},   {"ulongtohex", 2},      {"verifycard", 0},
    {"writeblock", 3},     {"writeblock_h", 3},    {"writefile", 5},
    {"writefile_h", 5},    {"writefile_x", 5},     {"writefile_x_h", 5},
    {"writekey", 3},       {"writekey_h", 3},
};
enum { kExportCount = sizeof kExports / sizeof kExports[0] };

static HMODULE g_dll;
static FARPROC g_fn[kExportCount];

static int export_index(const char *name) {
    for (int i = 0; i < kExportCount; ++i)
        if (strcmp(kExports[i].name, name) == 0) return i;
    fprintf(stderr, "dll_test: no export %s in the table\n", name);
    exit(2);
}

static int load_library(const char *path) {
    g_dll = LoadLibraryA(path);
    if (g_dll == NULL) return 0;
    for (int i = 0; i < kExportCount; ++i) g_fn[i] = GetProcAddress(g_dll, kExports[i].name);
    return 1;
}

/* Calls an export by name; any stack shift is a failed check of its own. */
static int32_t call_export(const char *name, int argc, const uintptr_t *args) {
    const int i = export_index(name);
    if (g_fn[i] == NULL) {
        check(0, name, "not exported");
        return INT32_MIN;
    }
    if (argc != kExports[i].argc) {
        fprintf(stderr, "dll_test: %s called with %d arguments\n", name, argc);
        exit(2);
    }
    int32_t shift = 0;
    const int32_t result = call_stdcall(g_fn[i], argc, args, &shift);
    if (shift != 0) check(0, name, "stack pointer moved by %ld bytes", (long)shift);
    return result;
}

/* A pointer or integer as one argument word. A macro, not a function:
 * the call tables below are static initialisers. */
#define P(x) ((uintptr_t)(x))

static int32_t call0(const char *name) { return call_export(name, 0, NULL); }
static int32_t call1(const char *name, uintptr_t a) {
    const uintptr_t args[] = {a};
    return call_export(name, 1, args);
}
static int32_t call2(const char *name, uintptr_t a, uintptr_t b) {
    const uintptr_t args[] = {a, b};
    return call_export(name, 2, args);
}
static int32_t call3(const char *name, uintptr_t a, uintptr_t b, uintptr_t c) {
    const uintptr_t args[] = {a, b, c};
    return call_export(name, 3, args);
}

/* Error number and message of the last outcome. */
static int32_t last_error(char message[64]) {
    memset(message, 0, 64);
    return call1("getwyicerror", P(message));
}

/* A message text as the library stores it: the UTF-8 text converted to
 * code page 936 (GBK) by Windows itself, "%d" replaced by number. */
static void gbk_message(const char *utf8, int number, char *out, size_t size) {
    WCHAR wide[64];
    char gbk[64];
    char format[64];
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 64);
    const int m = n > 0 ? WideCharToMultiByte(936, 0, wide, n, gbk, sizeof gbk, NULL, NULL) : 0;
    if (m <= 0) {
        snprintf(out, size, "(no code page 936)");
        return;
    }
    snprintf(format, sizeof format, "%s", gbk);
    snprintf(out, size, format, number);
}

static const char *hex_of(const unsigned char *bytes, size_t n) {
    static char text[1100];
    for (size_t i = 0; i < n && 2 * i + 2 < sizeof text; ++i) sprintf(text + 2 * i, "%02X", bytes[i]);
    text[2 * n < sizeof text ? 2 * n : sizeof text - 1] = '\0';
    return text;
}

/* ---- Every export, no reader attached ---------------------------------- */

static char g_text[1100];
static unsigned char g_bytes[600];
static uint32_t g_u32;
static int32_t g_i32;

static const unsigned char kKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static const unsigned char kBlock[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
static const unsigned char kCardData[7] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
static const unsigned char kApdu[] = {0x80, 0xCA, 0x9F, 0x7F, 0x2D, 0x00};

typedef struct {
    const char *name;  /* export */
    int argc;
    uintptr_t args[5];
    int32_t result;
    int32_t status;                /* error number afterwards; 0 = not checked */
    const char *(*verify)(void);   /* NULL, or a check of what was written */
} Call;

static const char *bytes_are(const unsigned char *bytes, size_t n, const char *hex) {
    static char why[160];
    if (strcmp(hex_of(bytes, n), hex) == 0) return NULL;
    snprintf(why, sizeof why, "wrote %s, expected %s", hex_of(bytes, n), hex);
    return why;
}
static const char *text_is(const char *expected) {
    static char why[160];
    if (strcmp(g_text, expected) == 0) return NULL;
    snprintf(why, sizeof why, "wrote \"%.60s\", expected \"%s\"", g_text, expected);
    return why;
}
static const char *u32_is(uint32_t expected) {
    static char why[80];
    if (g_u32 == expected) return NULL;
    snprintf(why, sizeof why, "stored %08lX, expected %08lX", (unsigned long)g_u32,
             (unsigned long)expected);
    return why;
}

static const char *v_asciitohex(void) { return text_is("4142"); }
static const char *v_asciitolong(void) { return g_i32 == 0x1A2B3C4D ? NULL : "not 1A2B3C4D"; }
static const char *v_u32_1a2b3c4d(void) { return u32_is(0x1A2B3C4Du); }
static const char *v_u32_1a2b(void) { return u32_is(0x1A2Bu); }
static const char *v_u32_1a2b0000(void) { return u32_is(0x1A2B0000u); }
static const char *v_hextoascii(void) { return bytes_are(g_bytes, 3, "414200"); }
static const char *v_longtoascii(void) { return bytes_are(g_bytes, 4, "4D3C2B1A"); }
static const char *v_ulongtoascii(void) { return bytes_are(g_bytes, 4, "1A2B3C4D"); }
static const char *v_ulongtohex(void) { return text_is("1A2B3C4D"); }
static const char *v_uinttohex(void) { return text_is("3C4D"); }
static const char *v_xor(void) { return bytes_are(g_bytes, 2, "F00F"); }
static const char *v_xor_h(void) { return text_is("F00F"); }
static const char *v_get_time(void) {
    if (strlen(g_text) != 14 || strspn(g_text, "0123456789") != 14) return "not 14 digits";
    return NULL;
}
static const char *v_time_round_trip(void) { return text_is("20240102030405"); }
static const char *v_stimetoltime(void) {
    /* The count of seconds depends on the time zone; ltimetostime is
     * checked on it in the next row. */
    return g_i32 > 1700000000 ? NULL : "not a 2024 time";
}

/* Commands with valid arguments and no port open fail in the write of
 * their exchange: -1 with 10022. Refused arguments give 1 with their
 * parameter code. The conversions compute real values. */
static const Call kCalls[] = {
    {"SelectCardType", 1, {1}, 0, 0, NULL},
    {"asciitohex", 3, {P("AB"), 2, P(g_text)}, 0, 0, v_asciitohex},
    {"asciitolong", 2, {P("\x4D\x3C\x2B\x1A"), P(&g_i32)}, 0, 0, v_asciitolong},
    {"asciitoulong", 3, {4, P("\x1A\x2B\x3C\x4D"), P(&g_u32)}, 0, 10001, v_u32_1a2b3c4d},
    {"beep_command", 2, {0, 500}, -1, 10022, NULL},
    {"beep_command", 2, {11, 500}, 1, 10003, NULL},
    {"changebaudrate", 1, {0}, -1, 10022, NULL},
    {"check_purse", 4, {0, 1, 0, P(&g_i32)}, -1, 10022, NULL},
    {"check_purse_file", 4, {P("0001"), P("01"), 0, P(&g_i32)}, -1, 10022, NULL},
    {"close_pro", 0, {0}, -1, 10022, NULL},
    {"close_reader", 0, {0}, -1, 10022, NULL},
    {"closecard", 0, {0}, -1, 10022, NULL},
    {"decrement", 4, {P("0001"), P("01"), 1, P(g_text)}, -1, 10022, NULL},
    {"decrement", 4, {P("0001"), P("01"), (uintptr_t)-1, P(g_text)}, 1, 10005, NULL},
    {"decrement_purse", 4, {0, 1, 1, P(&g_i32)}, -1, 10022, NULL},
    {"decrement_purse_file", 4, {P("0001"), P("01"), 1, P(&g_i32)}, -1, 10022, NULL},
    {"enterdebug", 2, {0, 1}, 1, 10003, NULL},
    {"get_time", 1, {P(g_text)}, 0, 10001, v_get_time},
    {"getreaderinfo", 1, {P(g_bytes)}, -1, 10022, NULL},
    {"hextoascii", 2, {P("4142"), P(g_bytes)}, 0, 0, v_hextoascii},
    {"hextoascii", 2, {P("414"), P(g_bytes)}, 1, 10003, NULL},
    {"hextodec", 1, {'a'}, 10, 0, NULL},
    {"hextodec", 1, {'G'}, 16, 0, NULL},
    {"hextouint", 2, {P("1A2B3C4D"), P(&g_u32)}, 0, 10001, v_u32_1a2b},
    {"hextoulong", 2, {P("1A2B"), P(&g_u32)}, 0, 10001, v_u32_1a2b0000},
    {"increment", 4, {P("0001"), P("01"), 1, P(g_text)}, -1, 10022, NULL},
    {"loadkey", 3, {0, 0, P(kKey)}, -1, 10022, NULL},
    {"loadkey_h", 3, {0, 0, P("FFFFFFFFFFFF")}, -1, 10022, NULL},
    {"loadkey_h", 3, {0, 49, P("FFFFFFFFFFFF")}, 1, 10004, NULL},
    {"longtoascii", 2, {0x1A2B3C4D, P(g_bytes)}, 0, 0, v_longtoascii},
    {"stimetoltime", 2, {P("20240102030405"), P(&g_i32)}, 0, 0, v_stimetoltime},
    {"ltimetostime", 2, {0, P(g_text)}, 0, 0, NULL}, /* seconds patched in at run time */
    {"open_more_card", 1, {P(g_bytes)}, -1, 10022, NULL},
    {"open_more_card_h", 1, {P(g_text)}, -1, 10022, NULL},
    {"open_reader", 2, {0, P("20240102030405")}, 1, 10003, NULL},
    {"open_reader", 2, {257, P("20240102030405")}, 1, 10003, NULL},
    {"opencard", 1, {P(g_bytes)}, -1, 10022, NULL},
    {"opencard_h", 1, {P(g_text)}, -1, 10022, NULL},
    {"opencard_x", 2, {0x26, P(g_bytes)}, -1, 10022, NULL},
    {"opencard_x_h", 2, {0x26, P(g_text)}, -1, 10022, NULL},
    {"pro_command", 2, {P(kApdu), P(g_bytes)}, -1, 10022, NULL},
    {"pro_command_h", 2, {P("80CA9F7F2D"), P(g_text)}, -1, 10022, NULL},
    {"prodecrement", 4, {P("0001"), 1, P(kCardData), P(g_bytes)}, -1, 10022, NULL},
    {"prodecrement_h", 4, {P("0001"), 1, P("01020304050607"), P(g_text)}, -1, 10022, NULL},
    {"prodecrement_h", 4, {P("0001"), 1, P("0102"), P(g_text)}, 1, 10005, NULL},
    {"progetbalance", 2, {P("0001"), P(&g_i32)}, -1, 10022, NULL},
    {"readblock", 3, {0, 4, P(g_bytes)}, -1, 10022, NULL},
    {"readblock_h", 3, {0, 4, P(g_text)}, -1, 10022, NULL},
    {"readblock_h", 3, {2, 4, P(g_text)}, 1, 10003, NULL},
    {"readfile", 5, {P("0001"), P("01"), 0, 16, P(g_bytes)}, -1, 10022, NULL},
    {"readfile_h", 5, {P("0001"), P("01"), 0, 16, P(g_text)}, -1, 10022, NULL},
    {"readfile_x", 5, {P("0001"), P("0001"), 0, 16, P(g_bytes)}, -1, 10022, NULL},
    {"readfile_x_h", 5, {P("0001"), P("0001"), 0, 16, P(g_text)}, -1, 10022, NULL},
    {"readfile_x_h", 5, {P("0001"), P("0001"), 0, 16, 0}, 1, 10007, NULL},
    {"restore_purse", 3, {0, 1, 0}, -1, 10022, NULL},
    {"restore_purse_file", 3, {P("0001"), P("01"), 0}, -1, 10022, NULL},
    {"sam_command", 2, {P(kApdu), P(g_bytes)}, -1, 10022, NULL},
    {"sam_command_h", 2, {P("80CA9F7F2D"), P(g_text)}, -1, 10022, NULL},
    {"sam_reset", 1, {P(g_bytes)}, -1, 10022, NULL},
    {"sam_reset_h", 1, {P(g_text)}, -1, 10022, NULL},
    {"selectadf", 0, {0}, -1, 10022, NULL},
    {"selectadf_x", 1, {P("0001")}, -1, 10022, NULL},
    {"selectadf_x", 1, {P("001")}, 1, 10003, NULL},
    {"straxorstrb", 4, {2, P("\x0F\x0F"), P("\xFF\x00"), P(g_bytes)}, 0, 10001, v_xor},
    {"straxorstrb_h", 3, {P("0F0F"), P("ff00"), P(g_text)}, 0, 10001, v_xor_h},
    {"uinttohex", 2, {0x1A2B3C4D, P(g_text)}, 0, 10001, v_uinttohex},
    {"ulongtoascii", 2, {0x1A2B3C4D, P(g_bytes)}, 0, 10001, v_ulongtoascii},
    {"ulongtohex", 2, {0x1A2B3C4D, P(g_text)}, 0, 10001, v_ulongtohex},
    {"verifycard", 0, {0}, -1, 10022, NULL},
    {"writeblock", 3, {0, 4, P(kBlock)}, -1, 10022, NULL},
    {"writeblock_h", 3, {0, 4, P("00112233445566778899AABBCCDDEEFF")}, -1, 10022, NULL},
    {"writeblock_h", 3, {0, 7, P("00112233445566778899AABBCCDDEEFF")}, 1, 10004, NULL},
    {"writefile", 5, {P("0001"), P("01"), 0, 4, P(kBlock)}, -1, 10022, NULL},
    {"writefile_h", 5, {P("0001"), P("01"), 0, 8, P("00112233")}, -1, 10022, NULL},
    {"writefile_x", 5, {P("0001"), P("0001"), 0, 4, P(kBlock)}, -1, 10022, NULL},
    {"writefile_x_h", 5, {P("0001"), P("0001"), 0, 8, P("00112233")}, -1, 10022, NULL},
    {"writefile_x_h", 5, {P("0001"), P("0001"), 0, 7, P("00112233")}, 1, 10006, NULL},
    {"writekey", 3, {0, 1, P(kBlock)}, -1, 10022, NULL},
    {"writekey_h", 3, {0, 1, P("FFFFFFFFFFFFFF078069FFFFFFFFFFFF")}, -1, 10022, NULL},
    {"writekey_h", 3, {0, 16, P("FFFFFFFFFFFFFF078069FFFFFFFFFFFF")}, 1, 10004, NULL},
    {"getwyicerror", 1, {0}, 1, 10003, NULL},
};
enum { kCallCount = sizeof kCalls / sizeof kCalls[0] };

static int run_call(const Call *c, int round) {
    char name[96];
    char message[64];
    snprintf(name, sizeof name, "%s#%d_round%d", c->name, (int)(c - kCalls), round);
    memset(g_text, 0, sizeof g_text);
    memset(g_bytes, 0, sizeof g_bytes);
    uintptr_t args[5];
    memcpy(args, c->args, sizeof args);
    if (strcmp(c->name, "ltimetostime") == 0) args[0] = (uintptr_t)g_i32;
    const int32_t result = call_export(c->name, c->argc, args);
    if (result != c->result) {
        check(0, name, "returned %ld, expected %ld", (long)result, (long)c->result);
        return 0;
    }
    if (c->status != 0) {
        const int32_t status = last_error(message);
        if (status != c->status) {
            check(0, name, "error number %ld, expected %ld", (long)status, (long)c->status);
            return 0;
        }
    }
    const char *why = c->verify != NULL ? c->verify() : NULL;
    if (why == NULL && strcmp(c->name, "ltimetostime") == 0) why = v_time_round_trip();
    if (why != NULL) {
        check(0, name, "%s", why);
        return 0;
    }
    return 1;
}

static int run_exports(void) {
    char message[64];
    char expected[64];

    /* Every name resolves, and nothing else under a decorated name. */
    int resolved = 0;
    for (int i = 0; i < kExportCount; ++i) {
        if (g_fn[i] != NULL) ++resolved;
        else check(0, kExports[i].name, "GetProcAddress found no such export");
    }
    check(resolved == 68 && kExportCount == 68, "all_68_names_resolve", "%d resolved", resolved);
    check(GetProcAddress(g_dll, "_open_reader@8") == NULL && GetProcAddress(g_dll, "open_reader@8") == NULL,
          "no_decorated_names", "a decorated stdcall name is exported");
    check(GetProcAddress(g_dll, (LPCSTR)(uintptr_t)1) == g_fn[export_index("SelectCardType")] &&
              GetProcAddress(g_dll, (LPCSTR)(uintptr_t)68) == g_fn[export_index("writekey_h")],
          "ordinals_1_and_68", "ordinal 1 is not SelectCardType or 68 not writekey_h");
    if (resolved != kExportCount) return check_lines_finish();

    /* Load-time values: last status 0 under operation code 0, which the
     * open-reader group answers with its fallback row. */
    const int32_t first = last_error(message);
    gbk_message("命令执行错误。", 0, expected, sizeof expected);
    check(first == 24 && strcmp(message, expected) == 0, "query_right_after_load",
          "error number %ld, message %s", (long)first, hex_of((const unsigned char *)message, strlen(message)));

    /* Every export, three rounds: the same results each time. */
    enum { kRounds = 3 };
    for (int round = 1; round <= kRounds; ++round) {
        int good = 0;
        for (int i = 0; i < kCallCount; ++i) good += run_call(&kCalls[i], round);
        char name[40];
        snprintf(name, sizeof name, "every_export_round%d", round);
        check(good == kCallCount, name, "%d of %d calls as expected", good, kCallCount);
    }
    int covered = 0;
    for (int e = 0; e < kExportCount; ++e)
        for (int i = 0; i < kCallCount; ++i)
            if (strcmp(kCalls[i].name, kExports[e].name) == 0) {
                ++covered;
                break;
            }
    check(covered == kExportCount, "every_export_called", "%d of %d exports called", covered, kExportCount);

    /* A long run of calls of every arity through the pointers. */
    int bad = 0;
    for (int i = 0; i < 20000 && bad == 0; ++i) {
        if (call1("hextodec", '0' + i % 10) != i % 10) ++bad;
        if (call2("hextoascii", P("6003"), P(g_bytes)) != 0 || g_bytes[0] != 0x60) ++bad;
        if (call3("asciitohex", P("\x01\xFE"), 2, P(g_text)) != 0 || strcmp(g_text, "01FE") != 0) ++bad;
        if (call0("closecard") != -1) ++bad;
    }
    check(bad == 0, "eighty_thousand_calls_in_a_row", "a call returned a wrong value");

    /* The port message names the port number of the context: 0 after load. */
    call0("close_reader");
    const int32_t status = last_error(message);
    gbk_message("写端口%d数据超时。", 0, expected, sizeof expected);
    check(status == 10022 && strcmp(message, expected) == 0, "write_timeout_message_port_0",
          "error number %ld", (long)status);
    return check_lines_finish();
}

/* ---- Exchanges with a reader on a pseudo-terminal ---------------------- */

static const char kClock[] = "20240102030405";

static int32_t open_port(int port) { return call2("open_reader", (uintptr_t)port, P(kClock)); }

static int run_exchanges(const char *dll, int port, int unload_port, int missing_port) {
    char message[64];
    char expected[64];
    char name[64];

    /* Opening sets the clock; the harness checks the frame byte for byte
     * and the line settings of the pty. */
    int32_t r = open_port(port);
    check(r == 0, "open_reader", "returned %ld, error number %ld", (long)r, (long)last_error(message));
    last_error(message);
    gbk_message("读写器打开成功。", 0, expected, sizeof expected);
    check(strcmp(message, expected) == 0, "open_reader_message", "message %s",
          hex_of((const unsigned char *)message, strlen(message)));
    r = open_port(port);
    check(r == 1 && last_error(message) == 22, "open_reader_again_already_open", "returned %ld", (long)r);

    /* A block read: the harness answers block 4 with bytes that a line
     * with flow control or end-of-line processing would damage. */
    memset(g_text, 0, sizeof g_text);
    r = call3("readblock_h", 0, 4, P(g_text));
    check(r == 0 && strcmp(g_text, "0011223344131103778899AABBCCDDEE") == 0, "readblock_h",
          "returned %ld, data \"%s\"", (long)r, g_text);
    memset(g_bytes, 0xEE, sizeof g_bytes);
    r = call3("readblock", 0, 4, P(g_bytes));
    check(r == 0 && bytes_are(g_bytes, 17, "0011223344131103778899AABBCCDDEE00") == NULL, "readblock",
          "returned %ld, data %s", (long)r, hex_of(g_bytes, 17));

    /* A silent reader: the read of the first answer byte gives up after
     * the 10 ms + 2000 ms of the port's read time-out. */
    const DWORD start = GetTickCount();
    r = call3("readblock_h", 0, 5, P(g_text));
    const DWORD elapsed = GetTickCount() - start;
    const int32_t status = last_error(message);
    gbk_message("读端口%d数据超时。", port, expected, sizeof expected);
    check(r == -1 && status == 10021 && strcmp(message, expected) == 0, "read_timeout_status",
          "returned %ld, error number %ld", (long)r, (long)status);
    check(elapsed >= 1990 && elapsed < 4000, "read_timeout_takes_2_seconds", "took %lu ms",
          (unsigned long)elapsed);

    /* The port is still open after the time-out; closing tells the reader
     * and releases the port (the harness sees the pty closed). */
    r = call0("close_reader");
    check(r == 0, "close_reader", "returned %ld, error number %ld", (long)r, (long)last_error(message));
    r = call0("close_reader");
    check(r == -1 && last_error(message) == 10022, "close_reader_without_port", "returned %ld", (long)r);

    /* A COM number with no device behind it. */
    r = open_port(missing_port);
    const int32_t missing_status = last_error(message);
    gbk_message("端口%d打开错误。", missing_port, expected, sizeof expected);
    snprintf(name, sizeof name, "open_reader_missing_com%d", missing_port);
    check(r == -1 && missing_status == 10019 && strcmp(message, expected) == 0, name,
          "returned %ld, error number %ld, message %s", (long)r, (long)missing_status,
          hex_of((const unsigned char *)message, strlen(message)));

    /* Unload with the port open: the library releases it without a request
     * to the reader, so the port can be opened again at once. */
    r = open_port(unload_port);
    check(r == 0, "open_reader_before_unload", "returned %ld", (long)r);
    check(FreeLibrary(g_dll) != 0, "free_library", "FreeLibrary failed");
    /* The pauses let the harness see the port closed by the unload, then
     * opened and held by this program, while the process still runs. */
    Sleep(300);
    char device[32];
    snprintf(device, sizeof device, "\\\\.\\COM%d", unload_port);
    HANDLE h = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    check(h != INVALID_HANDLE_VALUE, "port_free_after_unload", "CreateFileA failed with error %lu",
          (unsigned long)GetLastError());
    if (h != INVALID_HANDLE_VALUE) {
        Sleep(300);
        CloseHandle(h);
    }

    /* Loaded again, the library starts from its load-time values. */
    if (!load_library(dll)) {
        check(0, "load_again", "LoadLibraryA failed");
        return check_lines_finish();
    }
    const int32_t fresh = last_error(message);
    check(fresh == 24, "load_again_starts_fresh", "error number %ld", (long)fresh);
    return check_lines_finish();
}

/* ---- The version resource -------------------------------------------- */

static const char *version_text(const void *info, const char *key) {
    char path[96];
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", key);
    void *value = NULL;
    UINT size = 0;
    if (!VerQueryValueA(info, path, &value, &size) || size == 0) return "";
    return (const char *)value;
}

static int run_version(const char *dll, const char *version, const char *word) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(dll, &handle);
    check(size > 0, "version_resource_present", "GetFileVersionInfoSizeA failed with %lu",
          (unsigned long)GetLastError());
    if (size == 0) return check_lines_finish();
    void *info = malloc(size);
    if (info == NULL || !GetFileVersionInfoA(dll, 0, size, info)) {
        check(0, "version_resource_read", "GetFileVersionInfoA failed");
        free(info);
        return check_lines_finish();
    }
    expect_text_of("product_name", version_text(info, "ProductName"), "icrw");
    expect_text_of("file_version", version_text(info, "FileVersion"), version);
    expect_text_of("product_version", version_text(info, "ProductVersion"), version);
    expect_text_of("original_filename", version_text(info, "OriginalFilename"), "icrw.dll");
    const char *description = version_text(info, "FileDescription");
    check(strstr(description, word) != NULL, "file_description", "\"%s\" lacks \"%s\"", description, word);

    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixed_size = 0;
    unsigned major = 0, minor = 0, patch = 0;
    sscanf(version, "%u.%u.%u", &major, &minor, &patch);
    const int have_fixed = VerQueryValueA(info, "\\", (void **)&fixed, &fixed_size) && fixed_size >= sizeof *fixed;
    check(have_fixed && fixed->dwFileVersionMS == ((major << 16) | minor) &&
              fixed->dwFileVersionLS == (patch << 16) && fixed->dwFileType == VFT_DLL,
          "fixed_file_version", "not %u.%u.%u.0 of a DLL", major, minor, patch);
    free(info);
    return check_lines_finish();
}

/* ---- Loading and unloading without limit ------------------------------- */

/* The lowest free TLS slot: TlsAlloc hands out the lowest, so a slot that a
 * load takes and never gives back shows as a higher number. */
static DWORD lowest_free_tls_slot(void) {
    const DWORD slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    return slot;
}

static SIZE_T working_set(void) {
    PROCESS_MEMORY_COUNTERS counters;
    memset(&counters, 0, sizeof counters);
    counters.cb = sizeof counters;
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

static int run_reload(const char *dll, int port, int cycles) {
    /* The first rounds settle what the process itself keeps (Wine's
     * loader caches, the heap's first blocks); the rest must leave nothing. */
    const int settle = cycles / 10;
    DWORD slot_after_settle = 0;
    SIZE_T set_after_settle = 0;
    int failed_opens = 0;
    int failed_loads = 0;
    for (int i = 0; i < cycles; ++i) {
        HMODULE module = LoadLibraryA(dll);
        if (module == NULL) {
            if (++failed_loads == 1)
                check(0, "load_library", "cycle %d: LoadLibraryA failed with %lu", i, (unsigned long)GetLastError());
            break;
        }
        typedef int32_t(ICRW_STDCALL * OpenReader)(int32_t, const char *);
        const OpenReader open = (OpenReader)(void (*)(void))GetProcAddress(module, "open_reader");
        if (open == NULL || open(port, kReloadClock) != 0) {
            if (++failed_opens == 1) check(0, "open_reader_every_cycle", "cycle %d: open_reader failed", i);
        }
        FreeLibrary(module);
        if (i + 1 == settle) {
            slot_after_settle = lowest_free_tls_slot();
            set_after_settle = working_set();
        }
    }
    if (failed_loads == 0) check(1, "load_library_every_cycle", "");
    if (failed_opens == 0) check(1, "open_reader_every_cycle", "");
    const DWORD slot_at_end = lowest_free_tls_slot();
    const SIZE_T set_at_end = working_set();
    check(slot_at_end == slot_after_settle, "tls_slots_flat", "lowest free slot %lu after %d cycles, %lu after %d",
          (unsigned long)slot_after_settle, settle, (unsigned long)slot_at_end, cycles);
    /* A byte per cycle would be noise; a leak of one page per load, as the
     * C++ runtime's emergency exception pool was, is 40 MB over 10 000. */
    const long long growth = (long long)set_at_end - (long long)set_after_settle;
    check(growth < 1024 * 1024, "working_set_flat", "grew by %lld bytes from cycle %d to %d (%lld per cycle)", growth,
          settle, cycles, growth / (cycles - settle));
    printf("reload: lowest free TLS slot %lu -> %lu, working set %lu -> %lu bytes\n",
           (unsigned long)slot_after_settle, (unsigned long)slot_at_end, (unsigned long)set_after_settle,
           (unsigned long)set_at_end);
    return check_lines_finish();
}

/* ---- Entry ------------------------------------------------------------- */

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: dll_test DLL exports | exchanges PORT UNLOAD MISSING | version VERSION WORD |"
                        " reload PORT CYCLES\n");
        return 2;
    }
    const char *dll = argv[1];
    if (strcmp(argv[2], "version") == 0 && argc == 5) return run_version(dll, argv[3], argv[4]);
    if (strcmp(argv[2], "reload") == 0 && argc == 5) return run_reload(dll, atoi(argv[3]), atoi(argv[4]));
    if (!load_library(dll)) {
        check(0, "load_library", "LoadLibraryA(%s) failed with error %lu", dll, (unsigned long)GetLastError());
        return check_lines_finish();
    }
    if (strcmp(argv[2], "exports") == 0) return run_exports();
    if (strcmp(argv[2], "exchanges") == 0 && argc == 6)
        return run_exchanges(dll, atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr, "dll_test: unknown mode\n");
    return 2;
}
