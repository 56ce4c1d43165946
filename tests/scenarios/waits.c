/*
 * waits.c - the cases of the waits for a card (icrw_wait_card,
 * icrw_wait_removal, icrw_wait_cancel) against the simulators' field
 * control: taps, removals, a swap, cancels, time-outs, two readers waited
 * on at once. The hosts and their two simulators are those of the session
 * cases (sessions.h).
 *
 * How many requests a simulator counted while something happened is what
 * says how soon a wait saw it: removal within two polls, a cancel within
 * one; clocks give only lower bounds and bounds that only a hang breaks.
 * Waits run on threads of their own and count what they saw; the main
 * thread drives the field and reports.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "icrw/icrw_ext.h"
#include "sessions.h"
#include "test_threads.h"

enum { kResultOk = 0, kResultFailed = 1 };
enum { kErrorOk = 10001, kErrorParam1 = 10003, kErrorParam2 = 10004, kErrorTimeout = 10027, kErrorCancelled = 10028 };
/* Far above any wait these cases make: only a hang reaches it. */
enum { kHangMs = 10000 };
static const char kSerial[] = "1A2B3C4D5E";
static const char kOtherSerial[] = "0A0B0C0D0E";
static const char kDefaultKey[] = "FFFFFFFFFFFF";

static int32_t error_number(void) {
    char message[64] = {0};
    return getwyicerror(message);
}

static void expect(const char *name, long got, long expected) {
    sessions_check(got == expected, name, "got %ld, expected %ld", got, expected);
}

static void expect_text(const char *name, const char *got, const char *expected) {
    sessions_check(strcmp(got, expected) == 0, name, "got \"%s\", expected \"%s\"", got, expected);
}

/* A new session, made the calling thread's, with reader `reader` open on it. */
static int32_t session_on(int reader) {
    char clock[32] = {0};
    const int32_t s = icrw_session_new();
    if (s <= 0 || icrw_session_use(s) != 0) return 0;
    get_time(clock);
    return open_reader(sessions_port(reader), clock) == kResultOk ? s : 0;
}

static void session_end(int32_t s) {
    icrw_session_use(s);
    close_reader();
    icrw_session_use(0);
    icrw_session_free(s);
}

/* ---- A wait on a thread of its own -------------------------------------- */

typedef enum { kWaitCard, kWaitRemoval, kTaps } WaitKind;

typedef struct {
    int32_t session;
    WaitKind kind;
    int32_t timeout_ms;
    int32_t result;
    int32_t error;
    char serial[16];
    int taps, removals;
    int done; /* read and written atomically */
    Thread thread;
} Waiter;

static void run_wait(void *arg) {
    Waiter *w = (Waiter *)arg;
    icrw_session_use(w->session);
    if (w->kind == kWaitCard) {
        w->result = icrw_wait_card(w->timeout_ms, w->serial);
    } else if (w->kind == kWaitRemoval) {
        w->result = icrw_wait_removal(w->timeout_ms, w->serial);
    } else {
        /* Every presentation once: a card, then its leaving, until cancelled. */
        for (;;) {
            if ((w->result = icrw_wait_card(-1, w->serial)) != kResultOk) break;
            ++w->taps;
            if ((w->result = icrw_wait_removal(-1, NULL)) != kResultOk) break;
            ++w->removals;
        }
    }
    w->error = error_number();
    __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
}

static void waiter_start(Waiter *w, int32_t session, WaitKind kind, int32_t timeout_ms) {
    memset(w, 0, sizeof *w);
    w->session = session;
    w->kind = kind;
    w->timeout_ms = timeout_ms;
    w->result = 99;
    thread_start(&w->thread, run_wait, w);
}

static int waiter_done(Waiter *w) { return __atomic_load_n(&w->done, __ATOMIC_ACQUIRE); }

/* Joins the waiter; a waiter still waiting after kHangMs is cancelled
 * first, and that is a failure. */
static void waiter_join(Waiter *w, const char *name) {
    const long long until = now_ms() + kHangMs;
    while (!waiter_done(w) && now_ms() < until) sleep_ms(5);
    sessions_check(waiter_done(w), name, "the wait did not end");
    while (!waiter_done(w)) {
        icrw_wait_cancel(w->session);
        sleep_ms(5);
    }
    thread_join(&w->thread);
}

/* Cancels until the waiter's loop has ended: a cancel between two of its
 * waits is remembered by nothing. */
static void waiter_cancel(Waiter *w) {
    const long long until = now_ms() + kHangMs;
    while (!waiter_done(w) && now_ms() < until) {
        icrw_wait_cancel(w->session);
        sleep_ms(5);
    }
    thread_join(&w->thread);
}

/* A card held in the field for ms milliseconds. */
static void tap(int reader, int ms) {
    sessions_control(reader, "present");
    sleep_ms(ms);
    sessions_control(reader, "remove");
}

/* ---- Cases -------------------------------------------------------------- */

static void timeouts_and_refusals(void) {
    char serial[16] = "untouched";
    const int32_t s = session_on(0);
    expect("session_set_up", s > 0, 1);
    expect("default_interval", icrw_poll_interval(), ICRW_POLL_INTERVAL_DEFAULT);
    expect("below_timeout_range", icrw_wait_card(-2, serial), kResultFailed);
    expect("below_timeout_range_error", error_number(), kErrorParam1);
    expect("null_serial", icrw_wait_card(0, NULL), kResultFailed);
    expect("null_serial_error", error_number(), kErrorParam2);
    expect("removal_below_timeout_range", icrw_wait_removal(-5, NULL), kResultFailed);
    expect("interval_below_bound", icrw_set_poll_interval(ICRW_POLL_INTERVAL_MIN - 1), 1);
    expect("interval_above_bound", icrw_set_poll_interval(ICRW_POLL_INTERVAL_MAX + 1), 1);
    expect("interval_unchanged", icrw_poll_interval(), ICRW_POLL_INTERVAL_DEFAULT);
    sessions_control(0, "remove");
    /* 300 ms at 50 ms a poll: seven polls, the last at the time-out; a
     * wait that spins, or sleeps through, shows in the count. */
    const long before = sessions_requests(0);
    const long long start = now_ms();
    expect("times_out", icrw_wait_card(300, serial), ICRW_WAIT_TIMEOUT);
    const long long took = now_ms() - start;
    const long polls = sessions_requests(0) - before;
    expect("timeout_error", error_number(), kErrorTimeout);
    expect_text("timeout_leaves_empty_serial", serial, "");
    sessions_check(took >= 300 && took < kHangMs, "timeout_not_early", "took %lld ms", took);
    sessions_check(polls >= 5 && polls <= 8, "one_poll_per_interval", "%ld polls in 300 ms", polls);
    expect("zero_polls_once", icrw_wait_card(0, serial), ICRW_WAIT_TIMEOUT);
    expect("interval_within_bounds", icrw_set_poll_interval(ICRW_POLL_INTERVAL_MAX), 0);
    expect("interval_set", icrw_poll_interval(), ICRW_POLL_INTERVAL_MAX);
    const long before_slow = sessions_requests(0);
    expect("slow_times_out", icrw_wait_card(1500, serial), ICRW_WAIT_TIMEOUT);
    const long slow_polls = sessions_requests(0) - before_slow;
    sessions_check(slow_polls >= 2 && slow_polls <= 3, "slow_interval_polls", "%ld polls in 1500 ms", slow_polls);
    icrw_session_use(0);
    expect("other_session_keeps_default", icrw_poll_interval(), ICRW_POLL_INTERVAL_DEFAULT);
    session_end(s);
}

static void cancel_from_another_thread(void) {
    const int32_t s = session_on(0);
    Waiter w;
    expect("session_set_up", s > 0, 1);
    sessions_control(0, "remove");
    expect("cancel_without_wait", icrw_wait_cancel(s), 1);
    expect("cancel_of_no_session", icrw_wait_cancel(999999), 1);
    /* The cancel above is remembered by nothing: this wait waits. */
    waiter_start(&w, s, kWaitCard, 200);
    waiter_join(&w, "stale_cancel_forgotten");
    expect("stale_cancel_forgotten_result", w.result, ICRW_WAIT_TIMEOUT);
    waiter_start(&w, s, kWaitCard, -1);
    sleep_ms(300);
    const long before = sessions_requests(0);
    expect("cancel_reaches_wait", icrw_wait_cancel(s), 0);
    waiter_join(&w, "cancelled_wait_ends");
    const long polls = sessions_requests(0) - before;
    expect("cancelled_result", w.result, ICRW_WAIT_CANCELLED);
    expect("cancelled_error", w.error, kErrorCancelled);
    sessions_check(polls <= 1, "cancel_within_one_poll", "%ld polls after the cancel", polls);
    /* The default session's wait is cancelled by its number, 0. */
    icrw_session_use(0);
    session_end(s);
    char clock[32] = {0};
    get_time(clock);
    expect("default_open", open_reader(sessions_port(1), clock), kResultOk);
    sessions_control(1, "remove");
    waiter_start(&w, 0, kWaitRemoval, -1);
    waiter_join(&w, "removal_of_empty_field");
    expect("removal_of_empty_field_result", w.result, kResultOk);
    waiter_start(&w, 0, kWaitCard, -1);
    sleep_ms(200);
    expect("cancel_default_session", icrw_wait_cancel(0), 0);
    waiter_join(&w, "default_wait_cancelled");
    expect("default_wait_result", w.result, ICRW_WAIT_CANCELLED);
    expect("default_close", close_reader(), kResultOk);
}

static void arrival_and_removal(void) {
    const int32_t s = session_on(0);
    Waiter w;
    char block[40] = {0};
    expect("session_set_up", s > 0, 1);
    sessions_control(0, "remove");
    waiter_start(&w, s, kWaitCard, -1);
    sleep_ms(200);
    expect("waits_while_field_empty", waiter_done(&w), 0);
    sessions_control(0, "present");
    waiter_join(&w, "card_arrives");
    expect("card_result", w.result, kResultOk);
    expect_text("card_serial", w.serial, kSerial);
    /* Opened as opencard_h leaves it: the card answers card commands. */
    icrw_session_use(s);
    expect("card_open_loadkey", loadkey_h(0, 1, kDefaultKey), kResultOk);
    expect("card_open_readblock", readblock_h(0, 4, block), kResultOk);
    /* A memory card that stays is not disturbed by the removal polls. */
    expect("card_stays", icrw_wait_removal(200, NULL), ICRW_WAIT_TIMEOUT);
    expect("card_still_open_readblock", readblock_h(0, 4, block), kResultOk);
    waiter_start(&w, s, kWaitRemoval, -1);
    sleep_ms(200);
    const long before = sessions_requests(0);
    sessions_control(0, "remove");
    waiter_join(&w, "card_leaves");
    const long polls = sessions_requests(0) - before;
    expect("removal_result", w.result, kResultOk);
    expect("removal_error", w.error, kErrorOk);
    sessions_check(polls >= 1 && polls <= 2, "removal_within_two_polls", "%ld polls after the removal", polls);
    sessions_control(0, "present");
    session_end(s);
}

static void taps_each_seen_once(void) {
    const int32_t s = session_on(0);
    Waiter w;
    expect("session_set_up", s > 0, 1);
    sessions_control(0, "remove");
    waiter_start(&w, s, kTaps, 0);
    sleep_ms(100);
    tap(0, 150);
    sleep_ms(300);
    tap(0, 150);
    sleep_ms(300);
    tap(0, 150);
    sleep_ms(300);
    waiter_cancel(&w);
    expect("taps_seen", w.taps, 3);
    expect("removals_seen", w.removals, 3);
    expect("loop_ends_cancelled", w.result, ICRW_WAIT_CANCELLED);
    sessions_control(0, "present");
    session_end(s);
}

static void swap_is_leave_and_arrive(void) {
    const int32_t s = session_on(0);
    Waiter w;
    char serial[16] = {0};
    expect("session_set_up", s > 0, 1);
    expect("card_opened", icrw_wait_card(0, serial), kResultOk);
    waiter_start(&w, s, kWaitRemoval, -1);
    sleep_ms(200);
    char line[512];
    snprintf(line, sizeof line, "swap %s", sessions_other_card(0));
    sessions_control(0, line);
    waiter_join(&w, "swap_seen");
    expect("swap_result", w.result, ICRW_WAIT_OTHER_CARD);
    expect_text("swap_names_the_other_card", w.serial, kOtherSerial);
    icrw_session_use(s);
    expect("other_card_arrived", icrw_wait_card(0, serial), kResultOk);
    expect_text("other_card_serial", serial, kOtherSerial);
    session_end(s);
}

static void cpu_card_session_kept(void) {
    const int32_t s = session_on(0);
    char serial[16] = {0}, response[64] = {0};
    expect("session_set_up", s > 0, 1);
    expect("card_opened", icrw_wait_card(0, serial), kResultOk);
    expect("purse_selected", pro_command_h("00A40000021001", response), kResultOk);
    expect_text("purse_selected_sw", response, "9000");
    const long before = sessions_requests(0);
    expect("card_stays", icrw_wait_removal(300, NULL), ICRW_WAIT_TIMEOUT);
    sessions_check(sessions_requests(0) - before >= 5, "card_polled", "%ld polls", sessions_requests(0) - before);
    /* An open request would have ended the card's session: the balance
     * needs the purse application still selected. */
    expect("balance_after_wait", pro_command_h("805C000204", response), kResultOk);
    sessions_check(strlen(response) == 12 && strcmp(response + 8, "9000") == 0, "session_kept_after_wait",
                   "response %s", response);
    Waiter w;
    waiter_start(&w, s, kWaitRemoval, -1);
    sleep_ms(200);
    sessions_control(0, "remove");
    waiter_join(&w, "cpu_card_leaves");
    expect("cpu_card_removal_result", w.result, kResultOk);
    sessions_control(0, "present");
    session_end(s);
}

static void two_readers_wait_at_once(void) {
    int32_t s[2];
    Waiter w[2];
    for (int r = 0; r < 2; ++r) {
        s[r] = session_on(r);
        sessions_control(r, "remove");
    }
    expect("sessions_set_up", s[0] > 0 && s[1] > 0, 1);
    for (int r = 0; r < 2; ++r) waiter_start(&w[r], s[r], kWaitCard, -1);
    sleep_ms(200);
    sessions_control(1, "present");
    waiter_join(&w[1], "second_reader_card");
    expect("second_reader_result", w[1].result, kResultOk);
    expect("first_reader_still_waiting", waiter_done(&w[0]), 0);
    sessions_control(0, "present");
    waiter_join(&w[0], "first_reader_card");
    expect("first_reader_result", w[0].result, kResultOk);
    for (int r = 0; r < 2; ++r) session_end(s[r]);
}

static void free_ends_wait(void) {
    const int32_t s = session_on(0);
    Waiter w;
    expect("session_set_up", s > 0, 1);
    sessions_control(0, "remove");
    icrw_session_use(0);
    waiter_start(&w, s, kWaitCard, -1);
    sleep_ms(200);
    expect("free_waiting_session", icrw_session_free(s), 0);
    waiter_join(&w, "freed_wait_ends");
    expect("freed_wait_result", w.result, ICRW_WAIT_CANCELLED);
    expect("freed_number_gone", icrw_session_use(s), 1);
    sessions_control(0, "present");
}

const IcrwSessionCase icrw_wait_cases[] = {
    {"wait_timeouts_and_refusals", timeouts_and_refusals},
    {"wait_cancel_from_another_thread", cancel_from_another_thread},
    {"wait_arrival_and_removal", arrival_and_removal},
    {"wait_taps_each_seen_once", taps_each_seen_once},
    {"wait_swap_is_leave_and_arrive", swap_is_leave_and_arrive},
    {"wait_cpu_card_session_kept", cpu_card_session_kept},
    {"wait_two_readers_at_once", two_readers_wait_at_once},
    {"wait_free_ends_wait", free_ends_wait},
};
const int icrw_wait_case_count = (int)(sizeof icrw_wait_cases / sizeof icrw_wait_cases[0]);

/* ---- Exit with a wait under way ----------------------------------------- */

/* Waits again and again: once the unload has ended its wait the thread
 * goes on until the process ends, as the busy threads of sessions.c do. */
static void wait_forever(void *arg) {
    char serial[16];
    (void)arg;
    for (;;)
        if (icrw_wait_card(-1, serial) != kResultOk) sleep_ms(10);
}

int waits_exit_waiting(const char *device) {
    static Thread thread;
    char clock[32] = {0};
    if (icrw_map_port(61, device) != 0) return 1;
    get_time(clock);
    if (open_reader(61, clock) != kResultOk) {
        fprintf(stderr, "waits_exit_waiting: the reader did not open: error %ld\n", (long)error_number());
        return 1;
    }
    thread_start(&thread, wait_forever, NULL);
    sleep_ms(300);
    printf("exiting at %lld\n", now_ms());
    fflush(stdout);
    exit(0);
}
