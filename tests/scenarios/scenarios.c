/*
 * scenarios.c - the integration scenarios against icrw-sim.
 *
 * Every scenario is a session as an application makes it, through the
 * public C interface only: the real serial stack, the real frames, a
 * simulated reader with a simulated card. The same source runs against
 * libicrw.so natively and against both icrw.dll builds under Wine, so a
 * change of behaviour is written here once. See scenarios.h for how a
 * host runs them and what it does for them.
 */
#include "scenarios.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#endif

#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"

/* ---- Helpers ----------------------------------------------------------- */

enum { kResultOk = 0, kResultFailed = 1, kResultLink = -1 };
/* Where a noisy line makes either outcome honest. */
enum { kResultAny = -100 };

/* Error numbers of the message groups that the scenarios reach. */
enum {
    kErrorNone = 0,
    kErrorNoCard = 1,
    kErrorSelect = 4,
    kErrorKeyWrite = 8,
    kErrorBlockRead = 12,
    kErrorBlockWrite = 13,
    kErrorPurse = 15, /* the purse group's failure, "读卡失败。" */
    kErrorAlreadyOpen = 22,
    kErrorAuthentication = 21,
    kErrorClock = 23,
    kErrorCommandFailed = 24, /* fallback row of the card groups */
    kErrorLength = 25,
    kErrorPurseShort = 30,
    kStatusLibraryOk = 10001,
    kStatusParameter = 10003,
    kStatusParameter2 = 10004,
    kStatusPortOpen = 10019,
    kStatusLinkLost = 10029,
    kStatusReadTimeout = 10021,
    kStatusWriteTimeout = 10022,
};
static const char kDefaultKey[] = "FFFFFFFFFFFF";
static const char kSerial[] = "1A2B3C4D5E";
static const char kKeyB[] = "B0B1B2B3B4B5";
static const char kPattern[] = "00112233445566778899AABBCCDDEEFF";
static const char kZeros[] = "00000000000000000000000000000000";
enum { kImageSize = 1024, kHexOfImage = 2 * kImageSize };

/* Monotonic microseconds; the performance counter on Windows, whose tick
 * count moves in steps of up to 16 ms. */
static long long now_us(void) {
#if defined(_WIN32)
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (long long)(count.QuadPart / frequency.QuadPart * 1000000 +
                       count.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
#endif
}

static long long now_ms(void) { return now_us() / 1000; }

static void sleep_ms(int ms) {
#if defined(_WIN32)
    Sleep((DWORD)ms);
#else
    const struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
#endif
}

/* A check name made from a format, for the checks of a loop; it lasts
 * until the next call. */
static const char *named(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
static const char *named(const char *format, ...) {
    static char name[96];
    va_list args;
    va_start(args, format);
    vsnprintf(name, sizeof name, format, args);
    va_end(args);
    return name;
}

static const char *hex_of(const unsigned char *bytes, size_t n) {
    static char text[kHexOfImage + 1];
    static const char kDigits[] = "0123456789ABCDEF";
    size_t i;
    for (i = 0; i < n && 2 * i + 2 < sizeof text; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[2 * i] = '\0';
    return text;
}

static int32_t error_number(void) {
    char message[64] = {0};
    return getwyicerror(message);
}

/* A call's result, and its error number unless error is -1 (not checked). */
static int32_t expect_call(const char *name, int32_t got, int32_t result, int32_t error) {
    const int32_t status = error_number();
    scenario_check(got == result && (error == -1 || status == error), name,
                   "returned %ld with error number %ld, expected %ld with %ld", (long)got,
                   (long)status, (long)result, (long)error);
    return got;
}

static void expect_text(const char *name, const char *got, const char *expected) {
    scenario_check(strcmp(got, expected) == 0, name, "got \"%s\", expected \"%s\"", got, expected);
}

static void expect_value(const char *name, int32_t value, int32_t expected) {
    scenario_check(value == expected, name, "value %ld, expected %ld", (long)value, (long)expected);
}

static void expect_contains(const char *name, const char *text, const char *part) {
    scenario_check(strstr(text, part) != NULL, name, "\"%s\" not in \"%s\"", part, text);
}

static void expect_duration(const char *name, long long elapsed, long long low, long long high) {
    scenario_check(elapsed >= low && elapsed < high, name, "took %lld ms, expected %lld to %lld",
                   elapsed, low, high);
}

/* open_reader with the current local time as the clock text. */
static int32_t open_now(void) {
    char clock[32] = {0};
    get_time(clock);
    return open_reader(scenario_port(), clock);
}

/* open_reader and opencard, with key A of the given sectors loaded. */
static void open_with_card(const int32_t *sectors, int count) {
    expect_call("open_reader", open_now(), kResultOk, kErrorNone);
    char serial[16] = {0};
    expect_call("opencard_h", opencard_h(serial), kResultOk, kErrorNone);
    expect_text("opencard_h_serial", serial, kSerial);
    for (int i = 0; i < count; ++i)
        expect_call("loadkey_h", loadkey_h(0, sectors[i], kDefaultKey), kResultOk, kErrorNone);
}

static void expect_close(void) { expect_call("close_reader", close_reader(), kResultOk, -1); }

/* A request to the host (see scenario_host); the answer lasts until the
 * next request. */
static const char *host(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
static const char *host(const char *format, ...) {
    static char request[kHexOfImage + 256];
    static char answer[kHexOfImage + 256];
    va_list args;
    va_start(args, format);
    vsnprintf(request, sizeof request, format, args);
    va_end(args);
    scenario_host(request, answer, sizeof answer);
    return answer;
}

static void expect_host_ok(const char *name, const char *answer) { expect_text(name, answer, "ok"); }

/* An application's polling loop: opencard until a card answers or the
 * attempts run out; the attempts made, 0 when none answered. */
static int poll_for_card(int attempts) {
    char serial[16] = {0};
    for (int i = 1; i <= attempts; ++i) {
        if (opencard_h(serial) == kResultOk) return i;
        sleep_ms(10);
    }
    return 0;
}

/* Access bytes 6-8 of a trailer in hex: the data blocks under condition
 * data (C1C2C3 as a number), the trailer under condition trailer. */
static const char *access_bytes(int data, int trailer) {
    static char text[32];
    int c1 = 0, c2 = 0, c3 = 0;
    for (int n = 0; n < 4; ++n) {
        const int c = n == 3 ? trailer : data;
        c1 |= (c >> 2 & 1) << n;
        c2 |= (c >> 1 & 1) << n;
        c3 |= (c & 1) << n;
    }
    snprintf(text, sizeof text, "%02X%02X%02X", (~c2 & 0xF) << 4 | (~c1 & 0xF), c1 << 4 | (~c3 & 0xF),
             c3 << 4 | c2);
    return text;
}

/* A value block of value v (at most 255 here) with address byte a. */
static const char *value_block(int v, int a) {
    static char text[64];
    snprintf(text, sizeof text, "%02X000000%02XFFFFFF%02X000000%02X%02X%02X%02X", v & 0xFF, ~v & 0xFF, v & 0xFF,
             a & 0xFF, ~a & 0xFF, a & 0xFF, ~a & 0xFF);
    return text;
}

/* ---- Sessions ---------------------------------------------------------- */

/* The speed probe finds a reader at 9600 on its second attempt, after one
 * read time-out at the remembered 115200; the line-speed change then moves
 * reader and port together, and the next open starts at the remembered
 * 38400, where the reader now is. */
static void scenario_reader_session(int run) {
    (void)run;
    const long long start = now_ms();
    expect_value("line_speed_before_open", icrw_line_speed(), 0);
    expect_call("open_reader_probe", open_now(), kResultOk, kErrorNone);
    expect_duration("probe_waits_one_time_out", now_ms() - start, 1990, 6000);
    expect_value("line_speed_found_by_the_probe", icrw_line_speed(), 9600);
    expect_call("beep_command", beep_command(1, 500), kResultOk, -1);
    unsigned char info[8] = {0};
    expect_call("getreaderinfo", getreaderinfo(info), kResultOk, -1);
    expect_text("getreaderinfo_icrw_version_1_0_zero", hex_of(info, 7), "49435257010000");
    expect_call("changebaudrate_38400", changebaudrate(38400), kResultOk, kStatusLibraryOk);
    expect_call("getreaderinfo_at_38400", getreaderinfo(info), kResultOk, -1);
    expect_value("line_speed_after_the_change", icrw_line_speed(), 38400);
    expect_close();
    expect_value("line_speed_after_close", icrw_line_speed(), 0);
    expect_call("open_reader_at_38400", open_now(), kResultOk, kErrorNone);
    expect_value("line_speed_remembered", icrw_line_speed(), 38400);
    expect_close();
}

static void scenario_blocks(int run) {
    (void)run;
    const int32_t sectors[] = {2};
    open_with_card(sectors, 1);
    unsigned char serial[8] = {0};
    expect_call("opencard", opencard(serial), kResultOk, -1);
    expect_text("opencard_serial_and_zero", hex_of(serial, 6), "1A2B3C4D5E00");

    const unsigned char data[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    expect_call("writeblock", writeblock(0, 8, data), kResultOk, -1);
    unsigned char back[17] = {0};
    expect_call("readblock", readblock(0, 8, back), kResultOk, -1);
    expect_text("block_reads_back", hex_of(back, 16), "1032547698BADCFE0123456789ABCDEF");

    /* A key that is not the sector's key A fails authentication. */
    char text[40] = {0};
    expect_call("loadkey_h_wrong", loadkey_h(0, 5, "112233445566"), kResultOk, -1);
    expect_call("readblock_h_wrong_key", readblock_h(0, 20, text), kResultFailed, kErrorAuthentication);

    /* Sector 6 gets key A A0A1A2A3A4A5: the old slot stops working, the new
     * key and the untouched key B work, and key A reads back as zeros. */
    expect_call("loadkey_h_sector6", loadkey_h(0, 6, kDefaultKey), kResultOk, -1);
    expect_call("writekey_h", writekey_h(0, 6, "A0A1A2A3A4A5FF078069FFFFFFFFFFFF"), kResultOk, -1);
    expect_call("readblock_h_old_key", readblock_h(0, 24, text), kResultFailed, kErrorAuthentication);
    expect_call("loadkey_h_new_key", loadkey_h(0, 6, "A0A1A2A3A4A5"), kResultOk, -1);
    expect_call("readblock_h_new_key", readblock_h(0, 24, text), kResultOk, -1);
    const unsigned char key_b[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    expect_call("loadkey_key_b", loadkey(1, 6, key_b), kResultOk, -1);
    expect_call("readblock_h_trailer", readblock_h(1, 27, text), kResultOk, -1);
    expect_text("trailer_key_a_reads_as_zeros", text, "000000000000FF078069FFFFFFFFFFFF");

    /* A closed card is not in the field. */
    expect_call("closecard", closecard(), kResultOk, -1);
    expect_call("readblock_h_after_closecard", readblock_h(0, 8, text), kResultFailed, kErrorNoCard);
    expect_close();
}

/* File 01 of application 0001 is three blocks on two sectors; a range from
 * byte 10 to byte 39 spans all three. */
static void scenario_files(int run) {
    (void)run;
    const int32_t sectors[] = {1, 2};
    open_with_card(sectors, 2);
    expect_call("selectadf", selectadf(), kResultOk, -1);
    expect_call("verifycard", verifycard(), kResultOk, -1);
    expect_call("selectadf_x", selectadf_x("0001"), kResultOk, -1);
    expect_call("selectadf_x_unknown", selectadf_x("0009"), kResultFailed, kErrorSelect);

    char range[64] = {0};
    for (int i = 0; i < 10; ++i) strcat(range, "112233");
    expect_call("writefile_h", writefile_h("0001", "01", 10, (int32_t)strlen(range), range), kResultOk, -1);
    char text[128] = {0};
    expect_call("readfile_h", readfile_h("0001", "01", 10, 30, text), kResultOk, -1);
    expect_text("range_reads_back", text, range);
    expect_call("readfile_x_h", readfile_x_h("0001", "0001", 9, 3, text), kResultOk, -1);
    expect_text("byte_before_range_untouched", text, "001122");

    const unsigned char bytes[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
    expect_call("writefile_x", writefile_x("0001", "0001", 44, 4, bytes), kResultOk, -1);
    unsigned char back[8] = {0};
    expect_call("readfile", readfile("0001", "01", 43, 5, back), kResultOk, -1);
    expect_text("end_of_file", hex_of(back, 5), "00DEADBEEF");

    /* Bytes 48 and 49 lie past the file. */
    expect_call("readfile_h_past_the_file", readfile_h("0001", "01", 40, 10, text), kResultFailed, kErrorLength);
    expect_close();
}

static void scenario_purses(int run) {
    (void)run;
    const int32_t sectors[] = {1, 2, 4};
    open_with_card(sectors, 3);
    int32_t value = 0;
    expect_call("check_purse", check_purse(0, 4, 0, &value), kResultOk, -1);
    expect_value("purse_starts_at_1000", value, 1000);
    expect_call("decrement_purse_too_much", decrement_purse(0, 4, 1001, &value), kResultFailed, kErrorPurseShort);
    expect_call("decrement_purse_300", decrement_purse(0, 4, 300, &value), kResultOk, -1);
    expect_value("purse_700", value, 700);
    expect_call("decrement_purse_700", decrement_purse(0, 4, 700, &value), kResultOk, -1);
    expect_value("purse_0", value, 0);
    expect_call("decrement_purse_empty", decrement_purse(0, 4, 1, &value), kResultFailed, kErrorPurseShort);
    expect_call("restore_purse", restore_purse(0, 4, 0), kResultOk, -1);
    expect_call("check_purse_restored", check_purse(0, 4, 0, &value), kResultOk, -1);
    expect_value("restore_undoes_the_last_debit", value, 700);

    expect_call("check_purse_file", check_purse_file("0001", "02", 0, &value), kResultOk, -1);
    expect_value("file_purse_500", value, 500);
    expect_call("decrement_purse_file", decrement_purse_file("0001", "02", 200, &value), kResultOk, -1);
    expect_value("file_purse_300", value, 300);
    expect_call("restore_purse_file", restore_purse_file("0001", "02", 0), kResultOk, -1);
    expect_call("check_purse_file_restored", check_purse_file("0001", "02", 0, &value), kResultOk, -1);
    expect_value("file_purse_500_again", value, 500);

    /* The value answers are least significant byte first: 400, then 500. */
    char out[16] = {0};
    expect_call("decrement", decrement("0001", "02", 100, out), kResultOk, -1);
    expect_text("decrement_answer_400_lsb_first", out, "90010000");
    expect_call("increment", increment("0001", "02", 100, out), kResultOk, -1);
    expect_text("increment_answer_500_lsb_first", out, "F4010000");

    expect_call("progetbalance", progetbalance("1001", &value), kResultOk, -1);
    expect_value("cpu_balance_10000", value, 10000);
    expect_call("prodecrement_h", prodecrement_h("1001", 1000, "20240102030405", out), kResultOk, -1);
    expect_text("prodecrement_h_balance", out, "28230000");
    const unsigned char when[7] = {0x20, 0x24, 0x01, 0x02, 0x03, 0x04, 0x05};
    unsigned char balance[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    expect_call("prodecrement", prodecrement("1001", 9000, when, balance), kResultOk, -1);
    expect_text("prodecrement_balance", hex_of(balance, 5), "0000000000");
    expect_close();
}

static void scenario_apdus(int run) {
    (void)run;
    open_with_card(NULL, 0);
    char out[512] = {0};
    expect_call("pro_command_h_lower_case_select", pro_command_h("00a40000021001", out), kResultOk, -1);
    expect_text("select_answers_9000", out, "9000");
    expect_call("pro_command_h_balance", pro_command_h("805C000204", out), kResultOk, -1);
    expect_text("balance_answer", out, "000027109000");
    expect_call("pro_command_h_challenge", pro_command_h("0084000008", out), kResultOk, -1);
    scenario_check(strlen(out) == 20 && strcmp(out + 16, "9000") == 0, "challenge_8_bytes_and_9000",
                   "\"%s\"", out);

    /* The byte form measures its APDU up to the first zero byte: 80 5C
     * alone is no command, and it is refused before anything is sent. */
    const unsigned char balance_apdu[] = {0x80, 0x5C, 0x00, 0x02, 0x04, 0x00};
    unsigned char response[256] = {0};
    expect_call("pro_command_cut_at_zero_refused", pro_command(balance_apdu, response), kResultFailed, kStatusParameter);
    const unsigned char debit_apdu[] = {0x80, 0x54, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0x00};
    expect_call("pro_command_debit", pro_command(debit_apdu, response), kResultOk, -1);
    expect_text("debit_p1_p2_wrong", hex_of(response, 2), "6A86");

    /* After close_pro the application must be selected again. */
    expect_call("close_pro", close_pro(), kResultOk, -1);
    expect_call("pro_command_h_after_close", pro_command_h("805C000204", out), kResultOk, -1);
    expect_text("application_must_be_selected_again", out, "6985");

    expect_call("sam_reset_h", sam_reset_h(out), kResultOk, -1);
    expect_text("sam_atr_text", out, "3B0449435257");
    unsigned char atr[256] = {0};
    expect_call("sam_reset", sam_reset(atr), kResultOk, -1);
    expect_text("sam_atr_bytes", hex_of(atr, 7), "3B044943525700");
    expect_call("sam_command_h", sam_command_h("0084000004", out), kResultOk, -1);
    scenario_check(strlen(out) == 12, "sam_challenge_4_bytes_and_status", "\"%s\"", out);
    const unsigned char sam_bad_class[] = {0xFF, 0x01, 0x01, 0x01, 0x00};
    expect_call("sam_command_bad_class", sam_command(sam_bad_class, response), kResultOk, -1);
    expect_text("sam_bad_class_6e00", hex_of(response, 2), "6E00");
    expect_close();
}

/* With no reader open (none yet, or closed again) an exchange fails as on
 * a closed port, -1 with 10022; a refused argument is found first and
 * gives its own number, since nothing would be sent. */
static void expect_no_reader_open(const char *when) {
    char text[40] = "";
    unsigned char info[8] = {0};
    expect_call(named("beep_command_%s", when), beep_command(1, 500), kResultLink, kStatusWriteTimeout);
    expect_call(named("getreaderinfo_%s", when), getreaderinfo(info), kResultLink, kStatusWriteTimeout);
    expect_call(named("opencard_h_%s", when), opencard_h(text), kResultLink, kStatusWriteTimeout);
    expect_call(named("readblock_h_%s", when), readblock_h(0, 4, text), kResultLink, kStatusWriteTimeout);
    expect_call(named("close_reader_%s", when), close_reader(), kResultLink, kStatusWriteTimeout);
    expect_call(named("beep_command_short_duration_%s", when), beep_command(1, 1), kResultFailed,
                kStatusParameter2);
    expect_call(named("readblock_h_block_64_%s", when), readblock_h(0, 64, text), kResultFailed,
                kStatusParameter2);
}

static void scenario_no_reader_open(int run) {
    (void)run;
    expect_no_reader_open("before_any_open");
    expect_call("open_reader", open_now(), kResultOk, kErrorNone);
    expect_close();
    expect_no_reader_open("after_close");
}

static void scenario_empty_field(int run) {
    (void)run;
    expect_call("open_reader", open_now(), kResultOk, kErrorNone);
    char text[40] = "x";
    expect_call("opencard_h_no_card", opencard_h(text), kResultFailed, kErrorNoCard);
    expect_text("no_serial_number", text, "");
    expect_call("readblock_h_no_card", readblock_h(0, 4, text), kResultFailed, kErrorNoCard);
    expect_call("sam_reset_h_sam_in_reader", sam_reset_h(text), kResultOk, -1);
    expect_close();
}

/* What the first simulator run writes, the second reads: the image is
 * saved after every change. */
static void scenario_card_image(int run) {
    const int32_t sectors[] = {2, 4};
    open_with_card(sectors, 2);
    char text[40] = {0};
    int32_t value = 0;
    if (run == 0) {
        expect_call("writeblock_h", writeblock_h(0, 8, "CAFEF00D000000000000000000000000"), kResultOk, -1);
        expect_call("decrement_purse", decrement_purse(0, 4, 250, &value), kResultOk, -1);
    } else {
        expect_call("readblock_h", readblock_h(0, 8, text), kResultOk, -1);
        expect_text("block_survives_restart", text, "CAFEF00D000000000000000000000000");
        expect_call("check_purse", check_purse(0, 4, 0, &value), kResultOk, -1);
        expect_value("purse_survives_restart", value, 750);
    }
    expect_close();
}

/* ---- Faults: each simulator option met by the retry and time-out rules - */

static void scenario_noise(int run) {
    (void)run;
    const int32_t sectors[] = {1};
    open_with_card(sectors, 1);
    char text[40] = {0};
    expect_call("readblock_h", readblock_h(0, 4, text), kResultOk, -1);
    text[16] = '\0';
    expect_text("file_table_of_application_0001", text, "0001000300020302");
    expect_close();
}

/* The first four answers are E0: open_reader's clock set goes out five
 * times within its first probe attempt and succeeds. */
static void scenario_four_resends(int run) {
    (void)run;
    expect_call("open_reader", open_now(), kResultOk, kErrorNone);
    expect_close();
}

/* Five answers with a wrong BCC after a clean open: the request and four
 * repeat requests, then the NAK limit, a plain failure (result 1) under
 * the open-card group. */
static void scenario_five_bad_bcc(int run) {
    (void)run;
    expect_call("open_reader", open_now(), kResultOk, kErrorNone);
    char serial[16] = {0};
    expect_call("opencard_h_nak_limit", opencard_h(serial), kResultFailed, kErrorCommandFailed);
    expect_call("opencard_h_faults_spent", opencard_h(serial), kResultOk, -1);
    expect_close();
}

/* The reader stays silent for the one request after the open: a read
 * time-out of 2 s, then the reader answers again. */
static void scenario_one_silence(int run) {
    (void)run;
    expect_call("open_reader", open_now(), kResultOk, kErrorNone);
    char serial[16] = {0};
    const long long start = now_ms();
    expect_call("opencard_h_read_timeout", opencard_h(serial), kResultLink, kStatusReadTimeout);
    expect_duration("read_timeout_takes_2_seconds", now_ms() - start, 1990, 4000);
    expect_call("opencard_h_answered_again", opencard_h(serial), kResultOk, -1);
    expect_close();
}

/* A failed clock setting leaves the port open. */
static void scenario_clock_failure(int run) {
    (void)run;
    expect_call("open_reader_clock_failure", open_now(), kResultFailed, kErrorClock);
    unsigned char info[8] = {0};
    expect_call("getreaderinfo_port_still_open", getreaderinfo(info), kResultOk, -1);
    expect_call("open_reader_already_open", open_now(), kResultFailed, kErrorAlreadyOpen);
    expect_close();
}

/* A reader that never answers makes the probe try four speeds, one read
 * time-out each, and close the port. */
static void scenario_silent_reader(int run) {
    (void)run;
    const long long start = now_ms();
    expect_call("open_reader_silent", open_now(), kResultLink, kStatusReadTimeout);
    expect_duration("four_attempts_of_2_seconds", now_ms() - start, 4 * 1990, 16000);
    expect_value("no_line_speed_without_a_port", icrw_line_speed(), 0);
    expect_call("close_reader_after_probe", close_reader(), kResultLink, kStatusWriteTimeout);
}

/* The first open_reader of a freshly loaded library finds the reader at
 * each of the four line speeds (one row per speed below). The probe tries
 * 115200 (remembered at load), then 9600, 19200 and 38400: a reader at a
 * later speed is found after that many silent attempts of about 2 s each,
 * and the port then stays at the speed that answered. */
static void first_open_after(int silent_attempts, int32_t speed) {
    const long long start = now_ms();
    expect_call("open_reader_first_call", open_now(), kResultOk, kErrorNone);
    expect_duration("probe_order", now_ms() - start, silent_attempts * 1990LL, 16000);
    expect_value("line_speed_of_the_reader", icrw_line_speed(), speed);
    unsigned char info[8] = {0};
    expect_call("getreaderinfo_at_the_speed_found", getreaderinfo(info), kResultOk, -1);
    expect_close();
}
static void scenario_first_open_115200(int run) { (void)run; first_open_after(0, 115200); }
static void scenario_first_open_9600(int run) { (void)run; first_open_after(1, 9600); }
static void scenario_first_open_19200(int run) { (void)run; first_open_after(2, 19200); }
static void scenario_first_open_38400(int run) { (void)run; first_open_after(3, 38400); }


/* ---- Network lines: the simulator behind a device server -------------- */

/* The URL of the line the scenario runs over, mapped as its COM port; a
 * host name in place of 127.0.0.1 when by_name is set. */
static const char *map_network_line(int by_name) {
    static char url[160];
    const char *given = host("server url");
    const char *local = strstr(given, "127.0.0.1");
    if (by_name && local != NULL)
        snprintf(url, sizeof url, "%.*slocalhost%s", (int)(local - given), given, local + strlen("127.0.0.1"));
    else
        snprintf(url, sizeof url, "%s", given);
    expect_value(named("icrw_map_port %s", url), icrw_map_port(scenario_port(), url), 0);
    return url;
}

static int is_raw_tcp(const char *url) { return strncmp(url, "tcp://", 6) == 0; }

/* The calling thread's OS error code, and its device in device. */
static int32_t os_error(char *device, size_t size) {
    char text[256] = {0};
    return icrw_last_os_error(text, sizeof text, device, (int32_t)size);
}

/* A session whose frames are full of 0xFF, the telnet escape byte: a block
 * of FF bytes, the default keys in a trailer and in loadkey, a purse debit;
 * then the line-speed change, which RFC 2217 carries to the port (the
 * simulator follows) and raw TCP refuses without sending anything. */
static void scenario_net_session(int run) {
    (void)run;
    const char *url = map_network_line(1);
    const int32_t sectors[] = {2, 4};
    open_with_card(sectors, 2);
    static const char kOnes[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
    char text[40] = {0};
    expect_call("writeblock_h_ff_bytes", writeblock_h(0, 8, kOnes), kResultOk, -1);
    expect_call("readblock_h_ff_bytes", readblock_h(0, 8, text), kResultOk, -1);
    expect_text("ff_bytes_read_back", text, kOnes);
    expect_call("writekey_h_default_keys", writekey_h(0, 2, "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"), kResultOk, -1);
    const unsigned char key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    expect_call("loadkey_ff_bytes", loadkey(0, 2, key), kResultOk, -1);
    expect_call("readblock_h_trailer", readblock_h(0, 11, text), kResultOk, -1);
    expect_text("trailer_key_b_ff_bytes", text, "000000000000FF078069FFFFFFFFFFFF");
    int32_t value = 0;
    expect_call("decrement_purse_300", decrement_purse(0, 4, 300, &value), kResultOk, -1);
    expect_value("purse_700", value, 700);
    unsigned char info[8] = {0};
    if (is_raw_tcp(url)) {
        expect_call("changebaudrate_refused_over_raw_tcp", changebaudrate(38400), kResultFailed, kStatusParameter);
        expect_call("getreaderinfo_reader_stayed", getreaderinfo(info), kResultOk, -1);
    } else {
        expect_call("changebaudrate_38400", changebaudrate(38400), kResultOk, kStatusLibraryOk);
        expect_call("getreaderinfo_at_38400", getreaderinfo(info), kResultOk, -1);
    }
    expect_close();
}

/* The probe of a first open through the server: over RFC 2217 it sets the
 * speeds as on a local port (115200, 9600, 19200, 38400), one silent
 * attempt of about 2 s each before the reader's; over raw TCP the server
 * is at the reader's speed and the first attempt answers. */
static void net_first_open(int silent_attempts) {
    const char *url = map_network_line(0);
    const int attempts = is_raw_tcp(url) ? 0 : silent_attempts;
    const long long start = now_ms();
    expect_call("open_reader_first_call", open_now(), kResultOk, kErrorNone);
    expect_duration("probe_order", now_ms() - start, attempts * 1990LL, attempts * 2100LL + 1500);
    unsigned char info[8] = {0};
    expect_call("getreaderinfo_at_the_speed_found", getreaderinfo(info), kResultOk, -1);
    expect_close();
}
static void scenario_net_first_open_115200(int run) { (void)run; net_first_open(0); }
static void scenario_net_first_open_9600(int run) { (void)run; net_first_open(1); }
static void scenario_net_first_open_19200(int run) { (void)run; net_first_open(2); }
static void scenario_net_first_open_38400(int run) { (void)run; net_first_open(3); }

/* The server killed in the middle of a session: the next call fails within
 * its deadline with the system's error, an open meanwhile is refused, and
 * once the server is back open_reader connects again. */
static void scenario_net_server_lost(int run) {
    (void)run;
    const char *url = map_network_line(0);
    expect_call("open_reader", open_now(), kResultOk, kErrorNone);
    char serial[16] = {0};
    char device[256] = {0};
    expect_call("opencard_h", opencard_h(serial), kResultOk, -1);
    expect_host_ok("server_stop", host("server stop"));
    long long start = now_ms();
    /* A connection that ended is a link that failed, not a silent reader. */
    expect_call("opencard_h_server_gone", opencard_h(serial), kResultLink, kStatusLinkLost);
    expect_duration("fails_within_the_deadline", now_ms() - start, 0, 2600);
    scenario_check(os_error(device, sizeof device) != 0, "os_error_of_the_lost_connection", "no OS error");
    expect_text("os_error_device", device, url);
    start = now_ms();
    expect_call("close_reader_server_gone", close_reader(), kResultLink, -1);
    expect_duration("close_fails_at_once", now_ms() - start, 0, 1000);
    expect_call("open_reader_server_down", open_now(), kResultLink, kStatusPortOpen);
    scenario_check(os_error(device, sizeof device) != 0, "os_error_of_the_refused_connection", "no OS error");
    expect_host_ok("server_start", host("server start"));
    expect_call("open_reader_server_back", open_now(), kResultOk, kErrorNone);
    expect_call("opencard_h_server_back", opencard_h(serial), kResultOk, -1);
    expect_close();
}

/* Addresses that name no server: each a clear status and OS error. */
static void scenario_net_bad_addresses(int run) {
    (void)run;
    char device[256] = {0};
    expect_call("open_reader_before", open_reader(0, "20240102030405"), kResultFailed, kStatusParameter);
    static const char *const kMalformed[] = {"rfc2217://localhost", "tcp://[::1]:", "tcp://::1:4001",
                                            "rfc2217://host:70000", "ftp://host:21", "tcp://a b:1"};
    for (size_t i = 0; i < sizeof kMalformed / sizeof kMalformed[0]; ++i)
        expect_value(named("icrw_map_port_refuses %s", kMalformed[i]), icrw_map_port(scenario_port(), kMalformed[i]), 1);
    expect_value("status_left_alone", error_number(), kStatusParameter);

    char refused[160];
    snprintf(refused, sizeof refused, "%s", host("server refused"));
    expect_value("icrw_map_port_refused", icrw_map_port(scenario_port(), refused), 0);
    expect_call("open_reader_refused", open_now(), kResultLink, kStatusPortOpen);
    scenario_check(os_error(device, sizeof device) != 0, "os_error_refused", "no OS error");
    expect_text("os_error_refused_device", device, refused);

    static const char kUnknown[] = "rfc2217://no-such-host.invalid:2217";
    expect_value("icrw_map_port_unknown", icrw_map_port(scenario_port(), kUnknown), 0);
    expect_call("open_reader_unknown_name", open_now(), kResultLink, kStatusPortOpen);
    scenario_check(os_error(device, sizeof device) != 0, "os_error_unknown_name", "no OS error");
    expect_text("os_error_unknown_name_device", device, kUnknown);
    icrw_map_port(scenario_port(), "");
}

/* Hostile servers that flood the line: over RFC 2217 telnet filler (no
 * data byte in it) or data before any agreement, which the opening waits
 * out to its 3 s bound and no longer; over raw TCP bytes that never make a
 * valid answer, which the probe ends quickly as 10021 with an OS error
 * that says so, where a silent reader has none. */
static void scenario_net_floods(int run) {
    (void)run;
    const int raw = is_raw_tcp(map_network_line(0));
    static const struct {
        const char *name, *unit;
        int telnet_only;
    } kFloods[] = {
        {"nop", "FFF1", 1},
        {"negotiations", "FFFD18FFFB18FFFC01", 1},
        {"subnegotiations", "FFFA2C6A60FFF0FFFA2C70FFF0", 1},
        {"data", "60114200", 0},
    };
    char url[160], device[256];
    for (size_t i = 0; i < sizeof kFloods / sizeof kFloods[0]; ++i) {
        if (raw && kFloods[i].telnet_only) continue;
        snprintf(url, sizeof url, "%s://%s", raw ? "tcp" : "rfc2217", host("server flood %s", kFloods[i].unit));
        expect_value(named("icrw_map_port %s", kFloods[i].name), icrw_map_port(scenario_port(), url), 0);
        const long long start = now_ms();
        if (raw) {
            expect_call(named("open_reader_%s_flood", kFloods[i].name), open_now(), kResultLink, kStatusReadTimeout);
            expect_duration(named("%s_flood_ends", kFloods[i].name), now_ms() - start, 0, 15000);
            scenario_check(os_error(device, sizeof device) != 0, named("%s_flood_named", kFloods[i].name),
                           "no OS error: read as a silent reader");
        } else {
            expect_call(named("open_reader_%s_flood", kFloods[i].name), open_now(), kResultLink, kStatusPortOpen);
            expect_duration(named("%s_flood_ends_at_the_bound", kFloods[i].name), now_ms() - start, 2900, 15000);
        }
    }
    icrw_map_port(scenario_port(), "");
}

/* ---- The card's rules: access conditions, trailers, value blocks ------ */

/* What each key may do with a data block under each of the eight access
 * conditions (C1C2C3 as a number). */
typedef struct {
    int condition;
    int read_a, read_b, write_a, write_b, decrement_a, decrement_b;
} Rights;

static const Rights kRights[] = {
    {0, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 1, 1}, {2, 1, 1, 0, 0, 0, 0}, {3, 0, 1, 0, 1, 0, 0},
    {4, 1, 1, 0, 1, 0, 0}, {5, 0, 1, 0, 0, 0, 0}, {6, 1, 1, 0, 1, 1, 1}, {7, 0, 0, 0, 0, 0, 0},
};

/* Sectors 8 to 15 get the eight data-block conditions (trailer 011, so
 * key B is a key), each with a purse in blocks 1 and 2; then every
 * operation is tried with both keys. */
static void scenario_access_conditions(int run) {
    (void)run;
    open_with_card(NULL, 0);
    char text[40] = {0};
    char trailer[64];
    int32_t value = 0;
    const int count = (int)(sizeof kRights / sizeof kRights[0]);
    for (int i = 0; i < count; ++i) {
        const int sector = 8 + kRights[i].condition;
        expect_call(named("loadkey_h_sector_%d", sector), loadkey_h(0, sector, kDefaultKey), kResultOk, -1);
        for (int b = 1; b <= 2; ++b)
            expect_call(named("writeblock_h_purse_%d", 4 * sector + b),
                        writeblock_h(0, 4 * sector + b, value_block(200, 0x40 + b)), kResultOk, -1);
        snprintf(trailer, sizeof trailer, "%s%s69%s", kDefaultKey, access_bytes(kRights[i].condition, 3), kKeyB);
        expect_call(named("writekey_h_sector_%d", sector), writekey_h(0, sector, trailer), kResultOk, -1);
        expect_call(named("loadkey_h_key_b_%d", sector), loadkey_h(1, sector, kKeyB), kResultOk, -1);
    }
    for (int i = 0; i < count; ++i) {
        const Rights *r = &kRights[i];
        const int sector = 8 + r->condition;
        const int block = 4 * sector + 1;
        for (int mode = 0; mode < 2; ++mode) {
            const char key = mode == 0 ? 'a' : 'b';
            const int read = mode == 0 ? r->read_a : r->read_b;
            const int write = mode == 0 ? r->write_a : r->write_b;
            const int decrement = mode == 0 ? r->decrement_a : r->decrement_b;
            expect_call(named("condition_%d_key_%c_read", r->condition, key), readblock_h(mode, block, text),
                        read ? kResultOk : kResultFailed, read ? kErrorNone : kErrorBlockRead);
            expect_call(named("condition_%d_key_%c_write", r->condition, key),
                        writeblock_h(mode, block, value_block(200, 0x41)), write ? kResultOk : kResultFailed,
                        write ? kErrorNone : kErrorBlockWrite);
            expect_call(named("condition_%d_key_%c_decrement", r->condition, key),
                        decrement_purse(mode, sector, 1, &value), decrement ? kResultOk : kResultFailed,
                        decrement ? kErrorNone : kErrorPurse);
            expect_call(named("condition_%d_key_%c_check_purse", r->condition, key),
                        check_purse(mode, sector, 0, &value), read ? kResultOk : kResultFailed, -1);
        }
    }
    expect_close();
}

/* Under the delivered trailer (001) key B can be read, so it is no key;
 * under 011 it cannot, and it is. */
static void scenario_readable_key_b(int run) {
    (void)run;
    const int32_t sectors[] = {5};
    open_with_card(sectors, 1);
    char text[40] = {0};
    char trailer[64], expected[64];
    expect_call("loadkey_h_key_b", loadkey_h(1, 5, kDefaultKey), kResultOk, -1);
    expect_call("readable_key_b_is_no_key", readblock_h(1, 20, text), kResultFailed, kErrorAuthentication);
    expect_call("readblock_h_trailer_key_a", readblock_h(0, 23, text), kResultOk, -1);
    expect_text("key_a_reads_as_zeros_key_b_as_data", text, "000000000000FF078069FFFFFFFFFFFF");

    snprintf(trailer, sizeof trailer, "%s%s69%s", kDefaultKey, access_bytes(0, 3), kKeyB);
    expect_call("writekey_h_trailer_011", writekey_h(0, 5, trailer), kResultOk, -1);
    expect_call("loadkey_h_new_key_b", loadkey_h(1, 5, kKeyB), kResultOk, -1);
    expect_call("hidden_key_b_authenticates", readblock_h(1, 20, text), kResultOk, -1);
    expect_call("readblock_h_trailer_key_b", readblock_h(1, 23, text), kResultOk, -1);
    snprintf(expected, sizeof expected, "000000000000%s69000000000000", access_bytes(0, 3));
    expect_text("key_b_hidden_now", text, expected);
    /* Under 011 key A may no longer write the trailer's parts; key B may. */
    snprintf(trailer, sizeof trailer, "A0A1A2A3A4A5%s69%s", access_bytes(0, 3), kKeyB);
    expect_call("writekey_h_key_a_refused", writekey_h(0, 5, trailer), kResultFailed, kErrorKeyWrite);
    expect_call("writekey_h_key_b", writekey_h(1, 5, trailer), kResultOk, -1);
    expect_close();
}

/* Access bits that do not match their inverted copies: refused (and the
 * log says what a real card would have done), or with --brick written,
 * and the sector is then locked for good. */
static void malformed_trailer(int brick) {
    const int32_t sectors[] = {6};
    open_with_card(sectors, 1);
    char trailer[64];
    char text[40] = {0};
    snprintf(trailer, sizeof trailer, "%s00000069%s", kDefaultKey, kDefaultKey);
    expect_call(brick ? "malformed_trailer_written" : "malformed_trailer_refused", writekey_h(0, 6, trailer),
                brick ? kResultOk : kResultFailed, -1);
    expect_call(brick ? "data_block_locked" : "data_block_readable", readblock_h(0, 24, text),
                brick ? kResultFailed : kResultOk, -1);
    snprintf(trailer, sizeof trailer, "%sFF078069%s", kDefaultKey, kDefaultKey);
    expect_call(brick ? "locked_sector_stays_locked" : "well_formed_trailer_written", writekey_h(0, 6, trailer),
                brick ? kResultFailed : kResultOk, -1);
    expect_close();
}

static void scenario_trailer_refused(int run) {
    (void)run;
    malformed_trailer(0);
}

static void scenario_trailer_bricked(int run) {
    (void)run;
    malformed_trailer(1);
}

/* Increment, decrement and restore change a value block's value and
 * leave its address byte; only a plain write sets it. */
static void scenario_address_byte(int run) {
    (void)run;
    const int32_t sectors[] = {7, 1, 2};
    open_with_card(sectors, 3);
    char text[40] = {0};
    int32_t value = 0;
    expect_call("writeblock_h_purse", writeblock_h(0, 29, value_block(100, 0x5A)), kResultOk, -1);
    expect_call("writeblock_h_backup", writeblock_h(0, 30, value_block(0, 0xC3)), kResultOk, -1);
    expect_call("decrement_purse", decrement_purse(0, 7, 30, &value), kResultOk, -1);
    expect_value("purse_70", value, 70);
    expect_call("readblock_h_purse", readblock_h(0, 29, text), kResultOk, -1);
    expect_text("debit_keeps_the_address", text, value_block(70, 0x5A));
    expect_call("readblock_h_backup", readblock_h(0, 30, text), kResultOk, -1);
    expect_text("backup_keeps_its_own_address", text, value_block(100, 0xC3));
    expect_call("restore_purse", restore_purse(0, 7, 0), kResultOk, -1);
    expect_call("readblock_h_restored", readblock_h(0, 29, text), kResultOk, -1);
    expect_text("restore_keeps_the_address", text, value_block(100, 0x5A));

    /* The value file 02 of application 0001 (blocks 9 and 10), written by
     * a plain write with address 77. */
    char answer[16] = {0};
    expect_call("writeblock_h_value_file", writeblock_h(0, 9, value_block(50, 0x77)), kResultOk, -1);
    expect_call("increment", increment("0001", "02", 5, answer), kResultOk, -1);
    expect_call("decrement", decrement("0001", "02", 2, answer), kResultOk, -1);
    expect_call("readblock_h_value_file", readblock_h(0, 9, text), kResultOk, -1);
    expect_text("file_value_operations_keep_the_address", text, value_block(53, 0x77));
    expect_close();
}

/* ---- The field: control lines, a tap that ends early, the line's pace - */

/* Files of the scenario's folder show as @NAME in the status lines. */
static void scenario_cards_come_and_go(int run) {
    (void)run;
    const int32_t sectors[] = {2};
    open_with_card(sectors, 1);
    expect_call("writeblock_h_card_a", writeblock_h(0, 8, kPattern), kResultOk, -1);

    expect_contains("removed", host("control remove"), "\"present\":false");
    expect_value("no_card_answers_in_an_empty_field", poll_for_card(3), 0);
    expect_value("empty_field_reports_no_card", error_number(), kErrorNoCard);

    expect_contains("card_b_presented", host("control present b"),
                    "\"present\":true,\"open\":false,\"card\":\"@b.img\"");
    expect_value("card_b_found_at_the_first_poll", poll_for_card(3), 1);
    char text[40] = {0};
    expect_call("readblock_h_card_b", readblock_h(0, 8, text), kResultOk, -1);
    expect_text("card_b_has_its_own_memory", text, kZeros);

    host("control swap a");
    expect_call("swapped_card_must_be_opened_first", readblock_h(0, 8, text), kResultFailed, kErrorNoCard);
    expect_value("card_a_found_at_the_first_poll", poll_for_card(3), 1);
    expect_call("readblock_h_card_a", readblock_h(0, 8, text), kResultOk, -1);
    expect_text("card_a_kept_its_state_while_out", text, kPattern);

    expect_contains("presenting_the_card_in_the_field_changes_nothing", host("control present"),
                    "\"open\":true,\"card\":\"@a.img\",\"cards\":[\"@a.img\",\"@b.img\"]");
    expect_close();
}

/* The tap ends after the fourth answered request (clock, open, key,
 * debit): the debit was answered, so it is on the card, whole; the next
 * command finds no card. Back in the field, and after a restart, the card
 * shows it. */
static void scenario_tap_ends_early(int run) {
    const int32_t sectors[] = {4};
    open_with_card(sectors, 1);
    int32_t value = 0;
    if (run == 0) {
        expect_call("decrement_purse_answered", decrement_purse(0, 4, 100, &value), kResultOk, -1);
        expect_call("next_command_finds_no_card", check_purse(0, 4, 0, &value), kResultFailed, kErrorNoCard);
        host("control present");
        expect_value("card_back_at_the_first_poll", poll_for_card(3), 1);
        expect_call("check_purse_back", check_purse(0, 4, 0, &value), kResultOk, -1);
        expect_value("debit_whole_on_the_card", value, 900);
        expect_call("check_backup", check_purse(0, 4, 1, &value), kResultOk, -1);
        expect_value("backup_saved_in_the_same_operation", value, 1000);
    } else {
        expect_call("check_purse_after_restart", check_purse(0, 4, 0, &value), kResultOk, -1);
        expect_value("debit_survives_restart", value, 900);
    }
    expect_close();
}

/* Faults from a control line count from then on; a malformed line is
 * refused on standard error and the simulator runs on. */
static void scenario_faults_on_the_fly(int run) {
    (void)run;
    const int32_t sectors[] = {1};
    open_with_card(sectors, 1);
    char text[40] = {0};
    expect_contains("faults_set", host("control fault --e0 2"), "\"faults\":{\"after\":0,\"ignore\":0,\"e0\":2");
    expect_call("readblock_h_sent_again", readblock_h(0, 4, text), kResultOk, -1);
    expect_contains("bare_fault_line_clears_them", host("control fault"), "\"e0\":0");
    expect_contains("unknown_line_refused_and_served_on", host("control jump 3"), "\"present\":true");
    host("control fault --baud 9600");
    expect_call("readblock_h_after_refused_lines", readblock_h(0, 4, text), kResultOk, -1);
    expect_close();
}

/* At 9600 bit/s a read-block exchange (7 bytes out, 21 back) needs
 * 28 x 10 bits on the wire before the reader has done anything: a lower
 * bound only. */
static void scenario_paced_line(int run) {
    (void)run;
    enum { kExchanges = 4 };
    const int32_t sectors[] = {1};
    open_with_card(sectors, 1);
    expect_call("changebaudrate_9600", changebaudrate(9600), kResultOk, -1);
    const long long wire_us = kExchanges * 28LL * 10 * 1000000 / 9600;
    char text[40] = {0};
    const long long start = now_us();
    for (int i = 0; i < kExchanges; ++i)
        expect_call("readblock_h_at_9600", readblock_h(0, 4, text), kResultOk, -1);
    const long long elapsed = now_us() - start;
    scenario_check(elapsed >= wire_us, "exchanges_take_at_least_their_wire_time", "%lld us for %lld us on the wire",
                   elapsed, wire_us);
    expect_close();
}

/* ---- The trace of a trailer read over a noisy line ---------------------- */

/* A trace file of this process in the system's temporary folder. */
static void temporary_trace_path(char *path, size_t size) {
#if defined(_WIN32)
    char folder[MAX_PATH + 1] = {0};
    GetTempPathA(sizeof folder, folder);
    snprintf(path, size, "%sicrw-scenario-%lu.trace", folder, (unsigned long)GetCurrentProcessId());
#else
    const char *folder = getenv("TMPDIR");
    snprintf(path, size, "%s/icrw-scenario-%ld.trace", folder != NULL && *folder ? folder : "/tmp", (long)getpid());
#endif
}

static const unsigned char kKeyBBytes[] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

/* The pairs of consecutive key B bytes in the trace file at path, and the
 * answer records it holds; the file is removed. */
static int trace_key_b_pairs(const char *path, int *answers) {
    FILE *f = fopen(path, "rb");
    int previous = -1, c, pairs = 0, at = 0;
    static const char kAnswerMark[] = "\r\nr:";
    *answers = 0;
    while (f != NULL && (c = getc(f)) != EOF) {
        for (int k = 0; k + 1 < (int)sizeof kKeyBBytes; ++k)
            if (previous == kKeyBBytes[k] && c == kKeyBBytes[k + 1]) ++pairs;
        at = c == kAnswerMark[at] ? at + 1 : c == kAnswerMark[0] ? 1 : 0;
        if (at == 4) {
            ++*answers;
            at = 0;
        }
        previous = c;
    }
    if (f != NULL) fclose(f);
    remove(path);
    return pairs;
}

/* Reads a trailer with tracing on and searches the trace for any two
 * consecutive bytes of key B; the answers seen in the trace are counted.
 * With close_after, close_reader runs traced after the read. */
static void traced_trailer_read_then(const char *name, int32_t expected_result, const char *expected_text,
                                     int close_after) {
    char path[512], text[40] = {0}, check[64];
    temporary_trace_path(path, sizeof path);
    expect_call("enterdebug_on", enterdebug(path, 1), kResultOk, -1);
    const int32_t got = readblock_h(0, 7, text);
    if (close_after) expect_close();
    enterdebug("", 0);
    snprintf(check, sizeof check, "%s_result", name);
    if (expected_result != kResultAny)
        scenario_check(got == expected_result, check, "returned %ld, expected %ld", (long)got, (long)expected_result);
    if (expected_text != NULL) {
        snprintf(check, sizeof check, "%s_block", name);
        expect_text(check, text, expected_text);
    }
    int answers = 0;
    const int pairs = trace_key_b_pairs(path, &answers);
    snprintf(check, sizeof check, "%s_traced", name);
    scenario_check(answers >= 1, check, "%d answer records", answers);
    snprintf(check, sizeof check, "%s_no_key_run_in_the_trace", name);
    scenario_check(pairs == 0, check, "%d pairs of key B bytes in the trace", pairs);
}

static void traced_trailer_read(const char *name, int32_t expected_result, const char *expected_text) {
    traced_trailer_read_then(name, expected_result, expected_text, 0);
}

/* 240 noise bytes before every answer, at the line's pace: the 21 bytes of
 * a trailer's answer do not fit in the 256 reads of an attempt, and their
 * rest comes with the repeat request, as noise, until the exchange gives
 * up. Without the noise the same read succeeds; neither trace holds two
 * consecutive bytes of key B. */
static void scenario_noisy_trailer_trace(int run) {
    (void)run;
    const int32_t sectors[] = {1};
    char trailer[64];
    open_with_card(sectors, 1);
    snprintf(trailer, sizeof trailer, "%sFF078069%s", kDefaultKey, kKeyB);
    expect_call("writekey_h_key_b", writekey_h(0, 1, trailer), kResultOk, -1);
    traced_trailer_read("cut_trailer_answers", kResultFailed, NULL);
    host("control fault");
    traced_trailer_read("clean_trailer_answer", kResultOk, "000000000000FF078069B0B1B2B3B4B5");
    expect_close();
}

/* The same noise switched on after a clean start, at 240 bytes in run 0
 * and 250 in run 1, and close_reader traced after the read: the rest of
 * the cut trailer answers and the reader's resent ones arrive after the
 * read gave up (at 240) or took its answer (at 250, where a resent answer
 * can fit), in the exchanges after it. None of their key
 * bytes reaches the trace, and close_reader still closes the reader. */
static void scenario_noisy_trailer_then_close(int run) {
    const int32_t sectors[] = {1};
    char trailer[64];
    open_with_card(sectors, 1);
    snprintf(trailer, sizeof trailer, "%sFF078069%s", kDefaultKey, kKeyB);
    expect_call("writekey_h_key_b", writekey_h(0, 1, trailer), kResultOk, -1);
    host(run == 0 ? "control fault noise 240" : "control fault noise 250");
    traced_trailer_read_then(run == 0 ? "noise_240" : "noise_250", run == 0 ? kResultFailed : kResultAny, NULL, 1);
}

/* A proxy between the library and the simulator ("+proxy") holds the
 * answer to one trailer read for 2.3 s, past the read's deadline, with
 * every later byte behind it, as a slow reader or a device server's
 * buffer does. The read fails; every later read returns its own block, and
 * the trace holds no two consecutive bytes of key B. */
static void scenario_late_trailer_answer(int run) {
    (void)run;
    const int32_t sectors[] = {1};
    char trailer[64], path[512], blocks[3][40] = {{0}}, text[40] = {0};
    open_with_card(sectors, 1);
    snprintf(trailer, sizeof trailer, "%sFF078069%s", kDefaultKey, kKeyB);
    expect_call("writekey_h_key_b", writekey_h(0, 1, trailer), kResultOk, -1);
    for (int b = 0; b < 3; ++b) expect_call("readblock_h_before", readblock_h(0, 4 + b, blocks[b]), kResultOk, -1);
    temporary_trace_path(path, sizeof path);
    expect_call("enterdebug_on", enterdebug(path, 1), kResultOk, -1);
    expect_host_ok("answer_held", host("hold answer"));
    const int32_t got = readblock_h(0, 7, text);
    scenario_check(got == kResultLink, "trailer_read_times_out", "returned %ld", (long)got);
    for (int b = 0; b < 3; ++b) {
        memset(text, 0, sizeof text);
        expect_call("readblock_h_after", readblock_h(0, 4 + b, text), kResultOk, -1);
        expect_text(b == 0 ? "block_4_its_own" : b == 1 ? "block_5_its_own" : "block_6_its_own", text, blocks[b]);
    }
    expect_close();
    enterdebug("", 0);
    int answers = 0;
    const int pairs = trace_key_b_pairs(path, &answers);
    scenario_check(pairs == 0, "no_key_run_in_the_trace", "%d pairs of key B bytes in the trace", pairs);
}

/* ---- The card image files ---------------------------------------------- */

/* Run 0 makes the image; in run 1 every save fails (the file size limit
 * stands for a full disk): the write is answered as failed and reads show
 * the old block; run 2 finds nothing lost. */
static void scenario_disk_full(int run) {
    if (run == 0) return;
    const int32_t sectors[] = {2};
    open_with_card(sectors, 1);
    char text[40] = {0};
    if (run == 1)
        expect_call("unsaved_write_answered_as_failed", writeblock_h(0, 8, kPattern), kResultFailed,
                    kErrorBlockWrite);
    expect_call("readblock_h", readblock_h(0, 8, text), kResultOk, -1);
    expect_text(run == 1 ? "change_undone_in_memory" : "nothing_lost_at_restart", text, kZeros);
    expect_close();
}

static void scenario_read_only_folder(int run) {
    (void)run;
    expect_host_ok("folder_made_read_only", host("readonly @ro"));
    const int32_t sectors[] = {2};
    open_with_card(sectors, 1);
    expect_call("unsaved_write_answered_as_failed", writeblock_h(0, 8, kPattern), kResultFailed, kErrorBlockWrite);
    expect_close();
}

/* The second simulator is refused whether it names the image or a link
 * to it; the first serves on. */
static void scenario_one_simulator_per_image(int run) {
    (void)run;
    expect_host_ok("link_made", host("link @link.img @image"));
    const char *const names[] = {"@image", "@link.img"};
    for (int i = 0; i < 2; ++i) {
        const char *answer = host("second --card %s", names[i]);
        scenario_check(strncmp(answer, "exit 2 ", 7) == 0, named("second_on_%s_exits_2", names[i] + 1), "%s",
                       answer);
        expect_contains(named("second_on_%s_says_why", names[i] + 1), answer, "already served by another icrw-sim");
    }
    const int32_t sectors[] = {2};
    open_with_card(sectors, 1);
    expect_call("first_serves_on", writeblock_h(0, 8, kPattern), kResultOk, -1);
    expect_close();
}

/* 64 blocks: serial 1A2B3C4D5E in block 0, delivered trailers, and block
 * n of the others filled with n. */
static void raw_card(unsigned char bytes[kImageSize]) {
    static const unsigned char block0[16] = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x1E, 'r', 'a', 'w'};
    static const unsigned char trailer[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                              0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(bytes, block0, 16);
    for (int b = 1; b < 64; ++b)
        for (int i = 0; i < 16; ++i) bytes[16 * b + i] = b % 4 == 3 ? trailer[i] : (unsigned char)b;
}

/* Run 0: a new file named .bin is made raw, and a raw image from another
 * tool is put beside it, detected by its size alone. Run 1 loads and
 * changes it; run 2 finds it saved in the same form, every byte but the
 * written block as it was, and loads the change again. */
static void scenario_raw_image(int run) {
    unsigned char card[kImageSize];
    raw_card(card);
    const int32_t sectors[] = {3};
    char text[40] = {0};
    if (run == 0) {
        const char *fresh = host("read @new.bin");
        scenario_check(strlen(fresh) == kHexOfImage && strncmp(fresh, kSerial, 10) == 0, "new_bin_made_raw",
                       "%.40s... (%u hex digits)", fresh, (unsigned)strlen(fresh));
        expect_host_ok("raw_image_written", host("write @card.dat %s", hex_of(card, kImageSize)));
        return;
    }
    if (run == 2) {
        for (int i = 0; i < 16; ++i) card[13 * 16 + i] = (unsigned char)(0x11 * i);
        const char *saved = host("read @card.dat");
        const char *expected = hex_of(card, kImageSize);
        size_t at = 0;
        while (saved[at] != '\0' && saved[at] == expected[at]) ++at;
        scenario_check(saved[at] == expected[at], "saved_raw_byte_for_byte", "first difference at byte %u of %u",
                       (unsigned)(at / 2), (unsigned)(strlen(saved) / 2));
        expect_text("saved_image_0600", host("mode @card.dat"), "file 600");
    }
    open_with_card(sectors, 1);
    expect_call("readblock_h", readblock_h(0, 13, text), kResultOk, -1);
    expect_text(run == 1 ? "raw_block_loaded" : "change_loaded_again", text,
                run == 1 ? "0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D" : kPattern);
    if (run == 1) expect_call("writeblock_h", writeblock_h(0, 13, kPattern), kResultOk, -1);
    expect_close();
}

/* A symlinked image stays a link and its target gets the change; a
 * planted link where a temporary file might go is not followed; a log
 * that is a link is refused; image and log are made 0600. Run 0 plants
 * the links, run 1 writes through them, run 2 looks. */
static void scenario_links_and_modes(int run) {
    static const char kVictim[] = "756E746F7563686564"; /* "untouched" */
    if (run == 0) {
        expect_host_ok("image_link_made", host("link @card-link.img @cards/card.img"));
        expect_host_ok("victim_written", host("write @victim %s", kVictim));
        expect_host_ok("planted_link_made", host("link @cards/card.img.new @victim"));
        return;
    }
    if (run == 1) {
        const int32_t sectors[] = {2};
        open_with_card(sectors, 1);
        expect_call("writeblock_h_through_link", writeblock_h(0, 8, kPattern), kResultOk, -1);
        expect_close();
        return;
    }
    expect_text("image_stays_a_link", host("mode @card-link.img"), "link");
    expect_text("image_0600", host("mode @cards/card.img"), "file 600");
    expect_text("log_0600", host("mode @log"), "file 600");
    expect_host_ok("log_link_made", host("link @log-link @victim"));
    const char *answer = host("second --log @log-link");
    scenario_check(strncmp(answer, "exit 2 ", 7) == 0, "log_link_refused", "%s", answer);
    expect_contains("log_link_refusal_says_why", answer, "symbolic link");
    expect_text("planted_links_not_followed", host("read @victim"), kVictim);
}

const IcrwScenario icrw_scenarios[] = {
    {"reader_session", "--baud 9600 --log @log",
     "@log:at 115200 bps not understood (reader at 9600 bps)=1;@log:reader now at 38400 bps=1", 1,
     scenario_reader_session},
    {"blocks", "--lenient", "", 1, scenario_blocks},
    {"files", "", "", 1, scenario_files},
    {"purses", "", "", 1, scenario_purses},
    {"apdus", "", "", 1, scenario_apdus},
    {"empty_field", "--no-card", "", 1, scenario_empty_field},
    {"no_reader_open", "", "", 1, scenario_no_reader_open},
    {"card_image", "--card @image", "@image:block 08 CAFEF00D000000000000000000000000=1", 2,
     scenario_card_image},
    {"noise", "--noise 40", "", 1, scenario_noise},
    {"four_resends", "--e0 4 --log @log", "@log:rx 60 08 35=5;@log:injected resend request=4", 1,
     scenario_four_resends},
    {"five_bad_bcc", "--fault-after 1 --bad-bcc 5 --log @log",
     "@log:| repeat request=4;@log:injected bad BCC=5", 1, scenario_five_bad_bcc},
    {"one_silence", "--fault-after 1 --ignore 1", "", 1, scenario_one_silence},
    {"clock_failure", "--clock-fail", "", 1, scenario_clock_failure},
    {"silent_reader", "--ignore 1000", "", 1, scenario_silent_reader},
    {"first_open_at_9600", "--baud 9600", "", 1, scenario_first_open_9600},
    {"first_open_at_19200", "--baud 19200", "", 1, scenario_first_open_19200},
    {"first_open_at_38400", "--baud 38400", "", 1, scenario_first_open_38400},
    {"first_open_at_115200", "--baud 115200", "", 1, scenario_first_open_115200},
    {"access_conditions", "", "", 1, scenario_access_conditions},
    {"readable_key_b", "", "", 1, scenario_readable_key_b},
    {"malformed_trailer_refused", "--log @log",
     "@log:would have locked sector 6 of a real card=1;@log:sector 6 is locked for good=0", 1,
     scenario_trailer_refused},
    {"malformed_trailer_bricked", "--log @log --brick",
     "@log:would have locked sector 6 of a real card=0;@log:sector 6 is locked for good=1", 1,
     scenario_trailer_bricked},
    {"address_byte_kept", "", "", 1, scenario_address_byte},
    {"cards_come_and_go", "--card @a.img --card @b.img",
     "@a.img:block 08 00112233445566778899AABBCCDDEEFF=1;@b.img:block 08 00000000000000000000000000000000=1", 1,
     scenario_cards_come_and_go},
    {"tap_ends_early", "--card @image --remove-after 4 | --card @image", "", 2, scenario_tap_ends_early},
    {"faults_on_the_fly", "--log @log",
     "@log:injected resend request=2;@stderr:unknown control line 'jump'=1;@stderr:unknown option '--baud'=1", 1,
     scenario_faults_on_the_fly},
    {"paced_line", "", "", 1, scenario_paced_line},
    {"noisy_trailer_trace", "--noise 240", "", 1, scenario_noisy_trailer_trace},
    {"noisy_trailer_then_close", "", "", 2, scenario_noisy_trailer_then_close},
    {"late_trailer_answer", "+proxy", "", 1, scenario_late_trailer_answer},
    {"disk_full", "--card @image | +fsize=1024 --card @image --log @log | --card @image",
     "@log:change not kept=1", 3, scenario_disk_full},
    {"read_only_folder", "--card @ro/card.img", "@ro/card.img:block 08 00000000000000000000000000000000=1", 1,
     scenario_read_only_folder},
    {"one_simulator_per_image", "--card @image", "@image:block 08 00112233445566778899AABBCCDDEEFF=1", 1,
     scenario_one_simulator_per_image},
    {"raw_image", "--card @new.bin | --card @card.dat", "", 3, scenario_raw_image},
    {"links_and_modes", " | --card @card-link.img --log @log | ",
     "@cards/card.img:block 08 00112233445566778899AABBCCDDEEFF=1", 3,
     scenario_links_and_modes},
};
const int icrw_scenario_count = (int)(sizeof icrw_scenarios / sizeof icrw_scenarios[0]);

const IcrwScenario icrw_network_scenarios[] = {
    {"net_session", "--lenient", "", 1, scenario_net_session},
    {"net_first_open_at_9600", "--baud 9600", "", 1, scenario_net_first_open_9600},
    {"net_first_open_at_19200", "--baud 19200", "", 1, scenario_net_first_open_19200},
    {"net_first_open_at_38400", "--baud 38400", "", 1, scenario_net_first_open_38400},
    {"net_first_open_at_115200", "--baud 115200", "", 1, scenario_net_first_open_115200},
    {"net_server_lost", "", "", 1, scenario_net_server_lost},
    {"net_bad_addresses", "", "", 1, scenario_net_bad_addresses},
    {"net_floods", "", "", 1, scenario_net_floods},
};
const int icrw_network_scenario_count = (int)(sizeof icrw_network_scenarios / sizeof icrw_network_scenarios[0]);

const char *const icrw_sim_tcp_scenarios[] = {
    "blocks", "files", "purses", "apdus", "empty_field", "card_image", "noise", "four_resends", "five_bad_bcc",
    "one_silence", "clock_failure", "silent_reader", "access_conditions", "readable_key_b",
    "malformed_trailer_refused", "malformed_trailer_bricked", "address_byte_kept", "cards_come_and_go",
    "tap_ends_early", "faults_on_the_fly", "noisy_trailer_trace", "disk_full", "read_only_folder",
    "one_simulator_per_image", "raw_image", "links_and_modes",
};
const int icrw_sim_tcp_scenario_count = (int)(sizeof icrw_sim_tcp_scenarios / sizeof icrw_sim_tcp_scenarios[0]);

const IcrwScenario *icrw_find_scenario(const char *name) {
    for (int i = 0; i < icrw_scenario_count; ++i)
        if (strcmp(icrw_scenarios[i].name, name) == 0) return &icrw_scenarios[i];
    for (int i = 0; i < icrw_network_scenario_count; ++i)
        if (strcmp(icrw_network_scenarios[i].name, name) == 0) return &icrw_network_scenarios[i];
    return NULL;
}
