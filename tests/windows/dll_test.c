/*
 * dll_test.c - icrw.dll as a Windows application sees it.
 *
 * The program loads icrw.dll with LoadLibraryA, resolves the 68 exports by
 * name with GetProcAddress and calls them only through function pointers,
 * the way applications written in other languages do. Every call goes
 * through call_stdcall below, which pushes the arguments itself and checks
 * that the function removed exactly them: a wrong calling convention or a
 * wrong argument count shows as a moved stack pointer.
 *
 *   dll_test DLL exports
 *       Every export, several rounds in a row, with no reader attached:
 *       results, last statuses and the values the conversions compute.
 *   dll_test DLL exchanges PORT UNLOAD_PORT MISSING_PORT
 *       Real exchanges over "\\.\COM<PORT>" with the reader that
 *       tests/windows/wine_harness.py serves on a pseudo-terminal: the clock
 *       setting, a block read, a read time-out, closing, a port with no
 *       device, and an unload with the port open (on UNLOAD_PORT).
 *   dll_test DLL list-scenarios
 *   dll_test DLL scenario NAME PORT
 *       The integration scenarios: their names with the icrw-sim options
 *       each needs, and one of them against the simulator on COM<PORT>.
 *
 * Output: one "ok - NAME" or "not ok - NAME: WHY" line per check, then
 * "dll-test: N passed, M failed"; the exit status is 0 only without failures.
 */
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Checks ------------------------------------------------------------ */

static int g_passed;
static int g_failed;

static void check(int ok, const char *name, const char *why_format, ...) {
    if (ok) {
        ++g_passed;
        printf("ok - %s\n", name);
        return;
    }
    ++g_failed;
    printf("not ok - %s: ", name);
    va_list args;
    va_start(args, why_format);
    vprintf(why_format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

static int finish(void) {
    printf("dll-test: %d passed, %d failed\n", g_passed, g_failed);
    fflush(stdout);
    return g_failed == 0 ? 0 : 1;
}

/* ---- Calling through stdcall pointers ---------------------------------- */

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

/* A pointer or integer as one 32-bit argument. A macro, not a function:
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
    if (resolved != kExportCount) return finish();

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
    return finish();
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
        return finish();
    }
    const int32_t fresh = last_error(message);
    check(fresh == 24, "load_again_starts_fresh", "error number %ld", (long)fresh);
    return finish();
}

/* ---- Scenarios against the simulated reader ---------------------------- */

/* Each scenario runs in a program of its own against an icrw-sim started
 * with the scenario's options; wine_harness.py reads this table with
 * "list-scenarios" and links the simulator's pty as COM<port>. */

static int g_port;

static int32_t expect_call(const char *name, int32_t got, int32_t result, int32_t error_number) {
    char message[64];
    const int32_t status = last_error(message);
    check(got == result && (error_number == 0 || status == error_number), name,
          "returned %ld with error number %ld, expected %ld with %ld", (long)got, (long)status,
          (long)result, (long)error_number);
    return got;
}

/* Error numbers of the message groups that the scenarios reach. */
enum {
    kErrorNone = 0,
    kErrorNoCard = 1,
    kErrorCommand = 1,
    kErrorSelect = 4,
    kErrorAuthentication = 21,
    kErrorClock = 23,
    kErrorLength = 25,
    kErrorPurseShort = 30,
};
static const char kDefaultKey[] = "FFFFFFFFFFFF";
static const char kSerial[] = "1A2B3C4D5E";

static void expect_text(const char *name, const char *got, const char *expected) {
    check(strcmp(got, expected) == 0, name, "got \"%s\", expected \"%s\"", got, expected);
}

static int32_t open_now(void) {
    char clock[32] = {0};
    call1("get_time", P(clock));
    return call2("open_reader", (uintptr_t)g_port, P(clock));
}

/* open_reader and opencard, with key A of the given sectors loaded. */
static void open_with_card(const int *sectors, int count) {
    expect_call("open_reader", open_now(), 0, kErrorNone);
    char serial[16] = {0};
    expect_call("opencard_h", call1("opencard_h", P(serial)), 0, kErrorNone);
    expect_text("opencard_h_serial", serial, kSerial);
    for (int i = 0; i < count; ++i)
        expect_call("loadkey_h", call3("loadkey_h", 0, (uintptr_t)sectors[i], P(kDefaultKey)), 0, kErrorNone);
}

static void expect_close(void) { expect_call("close_reader", call0("close_reader"), 0, 0); }

/* The speed probe finds a reader at 9600 on its second attempt; the
 * line-speed change then moves reader and port together, and the next open
 * starts at the remembered 38400, where the reader now is. */
static void scenario_reader_session(void) {
    const DWORD start = GetTickCount();
    expect_call("open_reader_probe", open_now(), 0, kErrorNone);
    const DWORD elapsed = GetTickCount() - start;
    check(elapsed >= 1990 && elapsed < 6000, "probe_waits_one_time_out", "took %lu ms", (unsigned long)elapsed);
    expect_call("beep_command", call2("beep_command", 1, 500), 0, 0);
    unsigned char info[8] = {0};
    expect_call("getreaderinfo", call1("getreaderinfo", P(info)), 0, 0);
    expect_text("getreaderinfo_bytes", hex_of(info, 7), "49435257010000");
    expect_call("changebaudrate_38400", call1("changebaudrate", 38400), 0, 10001);
    expect_call("getreaderinfo_at_38400", call1("getreaderinfo", P(info)), 0, 0);
    expect_close();
    expect_call("open_reader_at_38400", open_now(), 0, kErrorNone);
    expect_close();
}

static void scenario_blocks(void) {
    const int sectors[] = {2};
    open_with_card(sectors, 1);
    unsigned char serial[8] = {0};
    expect_call("opencard", call1("opencard", P(serial)), 0, 0);
    expect_text("opencard_serial", hex_of(serial, 6), "1A2B3C4D5E00");

    const unsigned char data[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    expect_call("writeblock", call3("writeblock", 0, 8, P(data)), 0, 0);
    unsigned char back[17] = {0};
    expect_call("readblock", call3("readblock", 0, 8, P(back)), 0, 0);
    expect_text("block_reads_back", hex_of(back, 16), "1032547698BADCFE0123456789ABCDEF");

    /* A key that is not the sector's key A fails authentication. */
    char text[40] = {0};
    expect_call("loadkey_h_wrong", call3("loadkey_h", 0, 5, P("112233445566")), 0, 0);
    expect_call("readblock_h_wrong_key", call3("readblock_h", 0, 20, P(text)), 1, kErrorAuthentication);

    /* Sector 6 gets key A A0A1A2A3A4A5: the old slot stops working, the new
     * key and the untouched key B work, and key A reads back as zeros. */
    expect_call("loadkey_h_sector6", call3("loadkey_h", 0, 6, P(kDefaultKey)), 0, 0);
    expect_call("writekey_h", call3("writekey_h", 0, 6, P("A0A1A2A3A4A5FF078069FFFFFFFFFFFF")), 0, 0);
    expect_call("readblock_h_old_key", call3("readblock_h", 0, 24, P(text)), 1, kErrorAuthentication);
    expect_call("loadkey_h_new_key", call3("loadkey_h", 0, 6, P("A0A1A2A3A4A5")), 0, 0);
    expect_call("readblock_h_new_key", call3("readblock_h", 0, 24, P(text)), 0, 0);
    const unsigned char key_b[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    expect_call("loadkey_key_b", call3("loadkey", 1, 6, P(key_b)), 0, 0);
    expect_call("readblock_h_trailer", call3("readblock_h", 1, 27, P(text)), 0, 0);
    expect_text("trailer_key_a_reads_as_zeros", text, "000000000000FF078069FFFFFFFFFFFF");

    expect_call("closecard", call0("closecard"), 0, 0);
    expect_call("readblock_h_after_closecard", call3("readblock_h", 0, 8, P(text)), 1, kErrorNoCard);
    expect_close();
}

/* File 01 of application 0001 is three blocks on two sectors; a range from
 * byte 10 to byte 39 spans all three. */
static void scenario_files(void) {
    const int sectors[] = {1, 2};
    open_with_card(sectors, 2);
    expect_call("selectadf", call0("selectadf"), 0, 0);
    expect_call("verifycard", call0("verifycard"), 0, 0);
    expect_call("selectadf_x", call1("selectadf_x", P("0001")), 0, 0);
    expect_call("selectadf_x_unknown", call1("selectadf_x", P("0009")), 1, kErrorSelect);

    char range[64] = {0};
    for (int i = 0; i < 10; ++i) strcat(range, "112233");
    const uintptr_t write_args[] = {P("0001"), P("01"), 10, 60, P(range)};
    expect_call("writefile_h", call_export("writefile_h", 5, write_args), 0, 0);
    char text[128] = {0};
    const uintptr_t read_args[] = {P("0001"), P("01"), 10, 30, P(text)};
    expect_call("readfile_h", call_export("readfile_h", 5, read_args), 0, 0);
    expect_text("range_reads_back", text, range);
    const uintptr_t read_x_args[] = {P("0001"), P("0001"), 9, 3, P(text)};
    expect_call("readfile_x_h", call_export("readfile_x_h", 5, read_x_args), 0, 0);
    expect_text("byte_before_range_untouched", text, "001122");

    const unsigned char bytes[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
    const uintptr_t write_x_args[] = {P("0001"), P("0001"), 44, 4, P(bytes)};
    expect_call("writefile_x", call_export("writefile_x", 5, write_x_args), 0, 0);
    unsigned char back[8] = {0};
    const uintptr_t back_args[] = {P("0001"), P("01"), 43, 5, P(back)};
    expect_call("readfile", call_export("readfile", 5, back_args), 0, 0);
    expect_text("end_of_file", hex_of(back, 5), "00DEADBEEF");

    const uintptr_t past_args[] = {P("0001"), P("01"), 40, 10, P(text)};
    expect_call("readfile_h_past_the_file", call_export("readfile_h", 5, past_args), 1, kErrorLength);
    expect_close();
}

static int32_t call4(const char *name, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
    const uintptr_t args[] = {a, b, c, d};
    return call_export(name, 4, args);
}

static void expect_value(const char *name, int32_t value, int32_t expected) {
    check(value == expected, name, "value %ld, expected %ld", (long)value, (long)expected);
}

static void scenario_purses(void) {
    const int sectors[] = {1, 2, 4};
    open_with_card(sectors, 3);
    int32_t value = 0;
    expect_call("check_purse", call4("check_purse", 0, 4, 0, P(&value)), 0, 0);
    expect_value("purse_starts_at_1000", value, 1000);
    expect_call("decrement_purse_too_much", call4("decrement_purse", 0, 4, 1001, P(&value)), 1, kErrorPurseShort);
    expect_call("decrement_purse_300", call4("decrement_purse", 0, 4, 300, P(&value)), 0, 0);
    expect_value("purse_700", value, 700);
    expect_call("decrement_purse_700", call4("decrement_purse", 0, 4, 700, P(&value)), 0, 0);
    expect_value("purse_0", value, 0);
    expect_call("decrement_purse_empty", call4("decrement_purse", 0, 4, 1, P(&value)), 1, kErrorPurseShort);
    expect_call("restore_purse", call3("restore_purse", 0, 4, 0), 0, 0);
    expect_call("check_purse_restored", call4("check_purse", 0, 4, 0, P(&value)), 0, 0);
    expect_value("restore_undoes_the_last_debit", value, 700);

    expect_call("check_purse_file", call4("check_purse_file", P("0001"), P("02"), 0, P(&value)), 0, 0);
    expect_value("file_purse_500", value, 500);
    expect_call("decrement_purse_file", call4("decrement_purse_file", P("0001"), P("02"), 200, P(&value)), 0, 0);
    expect_value("file_purse_300", value, 300);
    expect_call("restore_purse_file", call3("restore_purse_file", P("0001"), P("02"), 0), 0, 0);
    expect_call("check_purse_file_restored", call4("check_purse_file", P("0001"), P("02"), 0, P(&value)), 0, 0);
    expect_value("file_purse_500_again", value, 500);

    char out[16] = {0};
    expect_call("decrement", call4("decrement", P("0001"), P("02"), 100, P(out)), 0, 0);
    expect_text("decrement_answer_400_lsb_first", out, "90010000");
    expect_call("increment", call4("increment", P("0001"), P("02"), 100, P(out)), 0, 0);
    expect_text("increment_answer_500_lsb_first", out, "F4010000");

    expect_call("progetbalance", call2("progetbalance", P("1001"), P(&value)), 0, 0);
    expect_value("cpu_balance_10000", value, 10000);
    expect_call("prodecrement_h", call4("prodecrement_h", P("1001"), 1000, P("20240102030405"), P(out)), 0, 0);
    expect_text("prodecrement_h_balance", out, "28230000");
    const unsigned char when[7] = {0x20, 0x24, 0x01, 0x02, 0x03, 0x04, 0x05};
    unsigned char balance[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    expect_call("prodecrement", call4("prodecrement", P("1001"), 9000, P(when), P(balance)), 0, 0);
    expect_text("prodecrement_balance", hex_of(balance, 5), "0000000000");
    expect_close();
}

static void scenario_apdus(void) {
    open_with_card(NULL, 0);
    char out[512] = {0};
    expect_call("pro_command_h_select", call2("pro_command_h", P("00a40000021001"), P(out)), 0, 0);
    expect_text("select_answers_9000", out, "9000");
    expect_call("pro_command_h_balance", call2("pro_command_h", P("805C000204"), P(out)), 0, 0);
    expect_text("balance_answer", out, "000027109000");
    expect_call("pro_command_h_challenge", call2("pro_command_h", P("0084000008"), P(out)), 0, 0);
    check(strlen(out) == 20 && strcmp(out + 16, "9000") == 0, "challenge_8_bytes_and_9000", "\"%s\"", out);

    /* The byte form measures its APDU up to the first zero byte. */
    const unsigned char balance_apdu[] = {0x80, 0x5C, 0x00, 0x02, 0x04, 0x00};
    unsigned char response[256] = {0};
    expect_call("pro_command_cut_at_zero", call2("pro_command", P(balance_apdu), P(response)), 1, kErrorCommand);
    const unsigned char debit_apdu[] = {0x80, 0x54, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0x00};
    expect_call("pro_command_debit", call2("pro_command", P(debit_apdu), P(response)), 0, 0);
    expect_text("debit_p1_p2_wrong", hex_of(response, 2), "6A86");

    expect_call("close_pro", call0("close_pro"), 0, 0);
    expect_call("pro_command_h_after_close", call2("pro_command_h", P("805C000204"), P(out)), 0, 0);
    expect_text("application_must_be_selected_again", out, "6985");

    expect_call("sam_reset_h", call1("sam_reset_h", P(out)), 0, 0);
    expect_text("sam_atr_text", out, "3B0449435257");
    unsigned char atr[256] = {0};
    expect_call("sam_reset", call1("sam_reset", P(atr)), 0, 0);
    expect_text("sam_atr_bytes", hex_of(atr, 7), "3B044943525700");
    expect_call("sam_command_h", call2("sam_command_h", P("0084000004"), P(out)), 0, 0);
    check(strlen(out) == 12, "sam_challenge_4_bytes_and_status", "\"%s\"", out);
    const unsigned char sam_bad_class[] = {0xFF, 0x01, 0x01, 0x01, 0x00};
    expect_call("sam_command_bad_class", call2("sam_command", P(sam_bad_class), P(response)), 0, 0);
    expect_text("sam_bad_class_6e00", hex_of(response, 2), "6E00");
    expect_close();
}

static void scenario_empty_field(void) {
    expect_call("open_reader", open_now(), 0, kErrorNone);
    char text[40] = "x";
    expect_call("opencard_h_no_card", call1("opencard_h", P(text)), 1, kErrorNoCard);
    expect_text("no_serial_number", text, "");
    expect_call("readblock_h_no_card", call3("readblock_h", 0, 4, P(text)), 1, kErrorNoCard);
    expect_call("sam_reset_h_sam_in_reader", call1("sam_reset_h", P(text)), 0, 0);
    expect_close();
}

/* What one simulator run writes, the next run reads: the two scenarios
 * share one card image and run in this order. */
static void scenario_card_image_write(void) {
    const int sectors[] = {2, 4};
    open_with_card(sectors, 2);
    expect_call("writeblock_h", call3("writeblock_h", 0, 8, P("CAFEF00D000000000000000000000000")), 0, 0);
    int32_t value = 0;
    expect_call("decrement_purse", call4("decrement_purse", 0, 4, 250, P(&value)), 0, 0);
    expect_close();
}

static void scenario_card_image_read(void) {
    const int sectors[] = {2, 4};
    open_with_card(sectors, 2);
    char text[40] = {0};
    expect_call("readblock_h", call3("readblock_h", 0, 8, P(text)), 0, 0);
    expect_text("block_survives_restart", text, "CAFEF00D000000000000000000000000");
    int32_t value = 0;
    expect_call("check_purse", call4("check_purse", 0, 4, 0, P(&value)), 0, 0);
    expect_value("purse_survives_restart", value, 750);
    expect_close();
}

/* The faults of tests/integration: each option of the simulator met once
 * by the retry and time-out rules over Wine's serial driver. The counts in
 * the simulator's frame log are checked by the harness (log_checks). */
static void scenario_noise(void) {
    const int sectors[] = {1};
    open_with_card(sectors, 1);
    char text[40] = {0};
    expect_call("readblock_h", call3("readblock_h", 0, 4, P(text)), 0, 0);
    text[16] = '\0';
    expect_text("file_table_of_application_0001", text, "0001000300020302");
    expect_close();
}

static void scenario_four_resends(void) {
    expect_call("open_reader", open_now(), 0, kErrorNone);
    expect_close();
}

static void scenario_five_bad_bcc(void) {
    expect_call("open_reader", open_now(), 0, kErrorNone);
    char serial[16] = {0};
    expect_call("opencard_h_nak_limit", call1("opencard_h", P(serial)), 1, 24);
    expect_call("opencard_h_faults_spent", call1("opencard_h", P(serial)), 0, 0);
    expect_close();
}

static void scenario_one_silence(void) {
    expect_call("open_reader", open_now(), 0, kErrorNone);
    char serial[16] = {0};
    const DWORD start = GetTickCount();
    expect_call("opencard_h_read_timeout", call1("opencard_h", P(serial)), -1, 10021);
    const DWORD elapsed = GetTickCount() - start;
    check(elapsed >= 1990 && elapsed < 4000, "read_timeout_takes_2_seconds", "took %lu ms", (unsigned long)elapsed);
    expect_call("opencard_h_answered_again", call1("opencard_h", P(serial)), 0, 0);
    expect_close();
}

static void scenario_clock_failure(void) {
    expect_call("open_reader_clock_failure", open_now(), 1, kErrorClock);
    unsigned char info[8] = {0};
    expect_call("getreaderinfo_port_still_open", call1("getreaderinfo", P(info)), 0, 0);
    expect_call("open_reader_already_open", open_now(), 1, 22);
    expect_close();
}

/* Beyond tests/integration: a reader that never answers makes the probe
 * try four speeds, one read time-out each, and close the port. */
static void scenario_silent_reader(void) {
    const DWORD start = GetTickCount();
    expect_call("open_reader_silent", open_now(), -1, 10021);
    const DWORD elapsed = GetTickCount() - start;
    check(elapsed >= 4 * 1990 && elapsed < 16000, "four_attempts_of_2_seconds", "took %lu ms",
          (unsigned long)elapsed);
    expect_call("close_reader_after_probe", call0("close_reader"), -1, 10022);
}

typedef struct {
    const char *name;
    const char *sim_options;
    void (*run)(void);
    /* "TEXT=N;..." : TEXT occurs N times in the frame log "@log". */
    const char *log_checks;
} Scenario;

/* The sessions and faults of tests/integration, in its order (its
 * card-image test is two rows, one per simulator run), then one of our own.
 * "@image" is a card image file that the harness makes for one run, "@log"
 * a frame log file for the scenario. */
static const Scenario kScenarios[] = {
    {"reader_session", "--baud 9600", scenario_reader_session, ""},
    {"blocks", "--lenient", scenario_blocks, ""},
    {"files", "", scenario_files, ""},
    {"purses", "", scenario_purses, ""},
    {"apdus", "", scenario_apdus, ""},
    {"empty_field", "--no-card", scenario_empty_field, ""},
    {"card_image_write", "--card @image", scenario_card_image_write, ""},
    {"card_image_read", "--card @image", scenario_card_image_read, ""},
    {"noise", "--noise 40", scenario_noise, ""},
    {"four_resends", "--e0 4 --log @log", scenario_four_resends,
     "rx 60 08 35=5;injected resend request=4"},
    {"five_bad_bcc", "--fault-after 1 --bad-bcc 5 --log @log", scenario_five_bad_bcc,
     "| repeat request=4;injected bad BCC=5"},
    {"one_silence", "--fault-after 1 --ignore 1", scenario_one_silence, ""},
    {"clock_failure", "--clock-fail", scenario_clock_failure, ""},
    {"silent_reader", "--ignore 1000", scenario_silent_reader, ""},
};
enum { kScenarioCount = sizeof kScenarios / sizeof kScenarios[0] };

static int list_scenarios(void) {
    for (int i = 0; i < kScenarioCount; ++i)
        printf("%s\t%s\t%s\n", kScenarios[i].name, kScenarios[i].sim_options, kScenarios[i].log_checks);
    return 0;
}

static int run_scenario(const char *name, int port) {
    g_port = port;
    for (int i = 0; i < kScenarioCount; ++i)
        if (strcmp(kScenarios[i].name, name) == 0) {
            kScenarios[i].run();
            return finish();
        }
    check(0, name, "no such scenario");
    return finish();
}

/* ---- Entry ------------------------------------------------------------- */

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: dll_test DLL exports | exchanges PORT UNLOAD MISSING |"
                        " list-scenarios | scenario NAME PORT\n");
        return 2;
    }
    const char *dll = argv[1];
    if (!load_library(dll)) {
        check(0, "load_library", "LoadLibraryA(%s) failed with error %lu", dll, (unsigned long)GetLastError());
        return finish();
    }
    if (strcmp(argv[2], "exports") == 0) return run_exports();
    if (strcmp(argv[2], "list-scenarios") == 0) return list_scenarios();
    if (strcmp(argv[2], "scenario") == 0 && argc == 5) return run_scenario(argv[3], atoi(argv[4]));
    if (strcmp(argv[2], "exchanges") == 0 && argc == 6)
        return run_exchanges(dll, atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr, "dll_test: unknown mode\n");
    return 2;
}
