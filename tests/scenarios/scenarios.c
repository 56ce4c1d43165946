/*
 * scenarios.c - the integration scenarios against icrw-sim.
 *
 * Every scenario is a session as an application makes it, through the
 * public C interface only: the real serial stack, the real frames, a
 * simulated reader with a simulated card. The same source runs against
 * libicrw.so natively and against both icrw.dll builds under Wine, so a
 * change of behaviour is written here once. See scenarios.h for how a
 * host runs them.
 */
#include "scenarios.h"

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include "icrw/icrw.h"

/* ---- Helpers ----------------------------------------------------------- */

enum { kResultOk = 0, kResultFailed = 1, kResultLink = -1 };

/* Error numbers of the message groups that the scenarios reach. */
enum {
    kErrorNone = 0,
    kErrorNoCard = 1,
    kErrorSelect = 4,
    kErrorAlreadyOpen = 22,
    kErrorAuthentication = 21,
    kErrorClock = 23,
    kErrorCommandFailed = 24, /* fallback row of the card groups */
    kErrorLength = 25,
    kErrorPurseShort = 30,
    kStatusLibraryOk = 10001,
    kStatusParameter = 10003,
    kStatusReadTimeout = 10021,
    kStatusWriteTimeout = 10022,
};
static const char kDefaultKey[] = "FFFFFFFFFFFF";
static const char kSerial[] = "1A2B3C4D5E";

static long long now_ms(void) {
#if defined(_WIN32)
    return (long long)GetTickCount64();
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
#endif
}

static const char *hex_of(const unsigned char *bytes, size_t n) {
    static char text[1100];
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

/* ---- Sessions ---------------------------------------------------------- */

/* The speed probe finds a reader at 9600 on its second attempt, after one
 * read time-out at the remembered 115200; the line-speed change then moves
 * reader and port together, and the next open starts at the remembered
 * 38400, where the reader now is. */
static void scenario_reader_session(int run) {
    (void)run;
    const long long start = now_ms();
    expect_call("open_reader_probe", open_now(), kResultOk, kErrorNone);
    expect_duration("probe_waits_one_time_out", now_ms() - start, 1990, 6000);
    expect_call("beep_command", beep_command(1, 500), kResultOk, -1);
    unsigned char info[8] = {0};
    expect_call("getreaderinfo", getreaderinfo(info), kResultOk, -1);
    expect_text("getreaderinfo_icrw_version_1_0_zero", hex_of(info, 7), "49435257010000");
    expect_call("changebaudrate_38400", changebaudrate(38400), kResultOk, kStatusLibraryOk);
    expect_call("getreaderinfo_at_38400", getreaderinfo(info), kResultOk, -1);
    expect_close();
    expect_call("open_reader_at_38400", open_now(), kResultOk, kErrorNone);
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
    expect_call("close_reader_after_probe", close_reader(), kResultLink, kStatusWriteTimeout);
}

/* The first open_reader of a freshly loaded library finds the reader at
 * each of the four line speeds (one row per speed below). */
static void scenario_first_open(int run) {
    (void)run;
    expect_call("open_reader_first_call", open_now(), kResultOk, kErrorNone);
    expect_close();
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
    {"first_open_at_9600", "--baud 9600", "", 1, scenario_first_open},
    {"first_open_at_19200", "--baud 19200", "", 1, scenario_first_open},
    {"first_open_at_38400", "--baud 38400", "", 1, scenario_first_open},
    {"first_open_at_115200", "--baud 115200", "", 1, scenario_first_open},
};
const int icrw_scenario_count = (int)(sizeof icrw_scenarios / sizeof icrw_scenarios[0]);

const IcrwScenario *icrw_find_scenario(const char *name) {
    for (int i = 0; i < icrw_scenario_count; ++i)
        if (strcmp(icrw_scenarios[i].name, name) == 0) return &icrw_scenarios[i];
    return NULL;
}
