/*
 * sessions.c - the session cases against two icrw-sim processes.
 *
 * Each reader gets its own block data written first (block 4, through its
 * own session), so that an answer from the wrong reader shows; the
 * simulators' request counts show whether any frame went to the other
 * reader. Threads count what went wrong and the main thread reports it:
 * a host's check need not be safe to call from several threads. See
 * sessions.h for the hosts.
 */
#include "sessions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "icrw/icrw_ext.h"
#include "test_threads.h"

/* Exercises the reader calls through sessions bound to a thread: icrw_session_use picks one, and
   the open, read and close calls after it act on that one without naming it. Worker threads put
   what they saw into a struct, and the main thread compares it after the join and reports through
   sessions_check. The cases share the two simulators and their port numbers, so a case has to
   leave both ports released for the next. The table near the end lists the cases; the exit routine
   after it stands apart, because it ends the process once its set-up succeeds. */
enum { kResultOk = 0, kResultFailed = 1, kResultLink = -1 };
enum { kStatusPortOpen = 10019, kStatusNoSession = 10026 };
enum { kExchangesPerThread = 1000 };
static const char kDefaultKey[] = "FFFFFFFFFFFF";
static const char kSerial[] = "1A2B3C4D5E";
/* The 32 hex digits are the 16 bytes of a block, so a buffer for one needs 33 characters. The two
   values differ in every byte. */
static const char *const kBlockData[2] = {"00112233445566778899AABBCCDDEE00", "FFEEDDCCBBAA99887766554433221111"};

/* ---- Helpers ----------------------------------------------------------- */

static int32_t error_number(void) {
    char message[64] = {0};
    return getwyicerror(message);
}

static void expect(const char *name, long got, long expected) {
    sessions_check(got == expected, name, "got %ld, expected %ld", got, expected);
}

/* Counts as one exchange at the simulator: together with the card open, key load and block write
   it makes the four that work_rows starts from. */
static int32_t open_port(int32_t port) {
    char clock[32] = {0};
    get_time(clock);
    return open_reader(port, clock);
}

static int block_is(int reader) {
    char out[33] = {0};
    return readblock_h(0, 4, out) == kResultOk && strcmp(out, kBlockData[reader]) == 0;
}

/* A new session, made the calling thread's, with reader `reader` open on
 * it, its card opened, key A of sector 1 loaded and the reader's own data
 * in block 4: four exchanges. Returns the session, 0 when a step failed. */
static int32_t session_with_reader(int reader, int32_t port) {
    char serial[16] = {0};
    const int32_t s = icrw_session_new();
    if (s <= 0 || icrw_session_use(s) != 0) return 0;
    /* The order matters: port, card, key, then the write, as block 4 lies in sector 1 and needs
       its key. The first step that fails skips the rest. */
    if (open_port(port) != kResultOk || opencard_h(serial) != kResultOk || strcmp(serial, kSerial) != 0 ||
        loadkey_h(0, 1, kDefaultKey) != kResultOk || writeblock_h(0, 4, kBlockData[reader]) != kResultOk)
        return 0;
    return s;
}

/* One call of the rows a reader thread works through, one exchange each;
 * non-zero when it returned the reader's own answer. */
static int row(int reader, int i) {
    char serial[16] = {0};
    /* The cycle is read, card open, key load, write. A card open is thus followed by a key load
       before the next block access. */
    switch (i % 4) {
        case 0: return block_is(reader);
        case 1: return opencard_h(serial) == kResultOk && strcmp(serial, kSerial) == 0;
        case 2: return loadkey_h(0, 1, kDefaultKey) == kResultOk;
        default: return writeblock_h(0, 4, kBlockData[reader]) == kResultOk;
    }
}

/* ---- Two threads, two readers ------------------------------------------ */

typedef struct {
    int reader;
    int32_t port;
    int32_t session;
    /* Rows with a wrong answer, or -1 when the set-up failed; the check expects 0, so either one
       fails it. */
    int wrong;
    /* Exchanges this worker's calls should have cost, compared with the simulator's own count. */
    long exchanges;
} Worker;

static void work_rows(void *arg) {
    Worker *w = (Worker *)arg;
    w->session = session_with_reader(w->reader, w->port);
    if (w->session == 0) {
        w->wrong = -1;
        return;
    }
    w->exchanges = 4;
    /* A failed row counts as an exchange too, so a full run ends at 4 + 1000 = 1004. */
    for (int i = 0; i < kExchangesPerThread; ++i, ++w->exchanges)
        if (!row(w->reader, i)) ++w->wrong;
}

static void two_threads_two_readers(void) {
    Worker workers[2];
    Thread threads[2];
    long before[2];
    for (int r = 0; r < 2; ++r) {
        before[r] = sessions_requests(r);
        workers[r] = (Worker){r, sessions_port(r), 0, 0, 0};
        thread_start(&threads[r], work_rows, &workers[r]);
    }
    /* Both threads must have ended before either count is read: a late stray frame from one would
       otherwise miss the other reader's check. */
    for (int r = 0; r < 2; ++r) thread_join(&threads[r]);
    for (int r = 0; r < 2; ++r) {
        char name[64];
        snprintf(name, sizeof name, "reader%d_own_answers", r);
        expect(name, workers[r].wrong, 0);
        snprintf(name, sizeof name, "reader%d_saw_only_its_sessions_frames", r);
        /* Compared before close_reader, so whatever the close sends stays out of the count. */
        expect(name, sessions_requests(r) - before[r], workers[r].exchanges);
        /* The worker's choice of session held for its own thread only; the main thread has to take
           the session over to close its reader. */
        icrw_session_use(workers[r].session);
        expect("close_reader", close_reader(), kResultOk);
        expect("session_free", icrw_session_free(workers[r].session), 0);
    }
    icrw_session_use(0);
}

/* ---- One thread, two readers, call by call ------------------------------ */

static void one_thread_switching(void) {
    int32_t sessions[2];
    int wrong = 0;
    for (int r = 0; r < 2; ++r) sessions[r] = session_with_reader(r, sessions_port(r));
    expect("sessions_set_up", sessions[0] > 0 && sessions[1] > 0, 1);
    for (int i = 0; i < 200; ++i) {
        /* Every read follows a switch, the first one too, since the set-up leaves the thread on
           sessions[1]. A switch that took effect late would return the other reader's block. */
        const int r = i % 2;
        if (icrw_session_use(sessions[r]) != 0 || !block_is(r)) ++wrong;
    }
    expect("each_reader_answers_its_own_session", wrong, 0);
    for (int r = 0; r < 2; ++r) {
        icrw_session_use(sessions[r]);
        expect("close_reader", close_reader(), kResultOk);
        expect("session_free", icrw_session_free(sessions[r]), 0);
    }
    icrw_session_use(0);
}

/* ---- Freeing: busy, then stale ----------------------------------------- */

typedef struct {
    int32_t session;
    int32_t result;
} HeldCall;

static void call_silent_reader(void *arg) {
    HeldCall *h = (HeldCall *)arg;
    char out[33] = {0};
    icrw_session_use(h->session);
    h->result = readblock_h(0, 4, out);
}

static void busy_then_stale(void) {
    const int32_t s = session_with_reader(0, sessions_port(0));
    expect("session_set_up", s > 0, 1);
    /* sessions_control returns once the simulator has taken the line, so the fault is in place
       before the thread sends its read. */
    sessions_control(0, "fault ignore 1");
    /* 99 is none of the result codes, so a call that never stored its result shows. */
    HeldCall held = {s, 99};
    Thread t;
    thread_start(&t, call_silent_reader, &held);
    /* Gives the thread time to get inside its read; the refusal below can only be seen while that
       call is still held. */
    sleep_ms(300);
    /* A refused free returns 1 and leaves the session usable, which the later use and second free
       rely on. */
    expect("free_busy_session_refused", icrw_session_free(s), 1);
    thread_join(&t);
    expect("held_call_timed_out", held.result, kResultLink);
    sessions_control(0, "fault");
    /* This thread is still on s when it is freed. */
    expect("use", icrw_session_use(s), 0);
    /* The reader is still open here: the free has to release the port as well, for the next case
       opens the same number. */
    expect("free_idle_session", icrw_session_free(s), 0);
    const long before0 = sessions_requests(0), before1 = sessions_requests(1);
    char out[33] = "untouched";
    expect("stale_readblock", readblock_h(0, 4, out), kResultLink);
    expect("stale_error", error_number(), kStatusNoSession);
    /* Reader 1's port is open nowhere, so the refusal comes from the stale session and not from a
       port in use. */
    expect("stale_open", open_port(sessions_port(1)), kResultLink);
    expect("stale_open_error", error_number(), kStatusNoSession);
    expect("stale_out_untouched", strcmp(out, "untouched"), 0);
    /* The counts only grow, so a sum of 0 means that neither reader got a frame. */
    expect("stale_reached_no_reader", (sessions_requests(0) - before0) + (sessions_requests(1) - before1), 0);
    expect("stale_number_not_usable", icrw_session_use(s), 1);
    expect("back_to_default", icrw_session_use(0), 0);
}

/* ---- One device, one session ------------------------------------------- */

static void same_device(void) {
    enum { kOtherNumber = 30 };
    const int32_t first = session_with_reader(0, sessions_port(0));
    const int32_t second = icrw_session_new();
    char device[256] = {0};
    expect("sessions_set_up", first > 0 && second > 0, 1);
    icrw_session_use(second);
    expect("same_number_refused", open_port(sessions_port(0)), kResultLink);
    expect("same_number_error", error_number(), kStatusPortOpen);
    /* A second number for the device that first holds open: the refusal must go by the device, not
       just by the number. */
    expect("map", icrw_map_port(kOtherNumber, sessions_device(0)), 0);
    expect("same_device_refused", open_port(kOtherNumber), kResultLink);
    expect("same_device_error", error_number(), kStatusPortOpen);
    sessions_check(icrw_last_os_error(NULL, 0, device, sizeof device) != 0 &&
                       strcmp(device, sessions_device(0)) == 0,
                   "same_device_named", "device \"%s\"", device);
    icrw_session_use(first);
    expect("close_first", close_reader(), kResultOk);
    icrw_session_use(second);
    /* The same call that was refused above now succeeds, so the refusal lasted only while first
       had the device open. */
    expect("open_once_free", open_port(kOtherNumber), kResultOk);
    /* The device buffer is reused for the serial number; its text has been checked by now. */
    expect("reader_answers", opencard_h(device), kResultOk);
    expect("close_second", close_reader(), kResultOk);
    icrw_session_free(first);
    icrw_session_free(second);
    icrw_session_use(0);
}

/* ---- Mapping one number and opening at the same moment ------------------ */

enum { kSharedNumber = 40, kMapRounds = 30 };

typedef struct {
    int reader;
    int *go; /* read and written atomically */
    int wrong;
} Mapper;

/* Both threads map the same number, each to its own reader's device and on its own session. A
   mapping shared between sessions would sometimes open the other device, and block_is would find
   the wrong data. */
static void map_and_open(void *arg) {
    Mapper *m = (Mapper *)arg;
    char serial[16] = {0};
    const int32_t s = icrw_session_new();
    icrw_session_use(s);
    while (!__atomic_load_n(m->go, __ATOMIC_ACQUIRE)) sleep_ms(1);
    for (int i = 0; i < kMapRounds; ++i) {
        /* A round adds at most one to wrong, whichever step failed. */
        if (icrw_map_port(kSharedNumber, sessions_device(m->reader)) != 0 || open_port(kSharedNumber) != kResultOk ||
            opencard_h(serial) != kResultOk || loadkey_h(0, 1, kDefaultKey) != kResultOk || !block_is(m->reader) ||
            close_reader() != kResultOk)
            ++m->wrong;
    }
    icrw_session_use(0);
    icrw_session_free(s);
}

static void map_at_the_same_moment(void) {
    /* The readers' own data, written through the default session. */
    for (int r = 0; r < 2; ++r) {
        /* The mapper threads only read block 4, so its data must be there first. The reader is
           closed again to free the device for them. */
        const int32_t s = session_with_reader(r, sessions_port(r));
        expect("data_written", s > 0, 1);
        expect("close_reader", close_reader(), kResultOk);
        icrw_session_use(0);
        icrw_session_free(s);
    }
    int go = 0;
    Mapper mappers[2] = {{0, &go, 0}, {1, &go, 0}};
    Thread threads[2];
    for (int r = 0; r < 2; ++r) thread_start(&threads[r], map_and_open, &mappers[r]);
    /* Pairs with the acquire load in map_and_open. Both threads poll every millisecond and so
       start their rounds almost together. */
    __atomic_store_n(&go, 1, __ATOMIC_RELEASE);
    for (int r = 0; r < 2; ++r) thread_join(&threads[r]);
    expect("reader0_thread_opened_its_own_device", mappers[0].wrong, 0);
    expect("reader1_thread_opened_its_own_device", mappers[1].wrong, 0);
}

/* ---- A worker's calls, the main thread's questions ---------------------- */

typedef struct {
    int32_t session;
    int32_t port;
    int32_t result;
    int32_t error;
    char message[64];
} WorkerCall;

/* Opens reader 0 on the session and reads a block before any card was
 * opened: a failure the reader reports. */
static void open_and_fail(void *arg) {
    WorkerCall *w = (WorkerCall *)arg;
    char out[33] = {0};
    icrw_session_use(w->session);
    /* On this way out result keeps its preset 99, and the caller's check for a failed read reports
       it. */
    if (open_port(w->port) != kResultOk) return;
    w->result = readblock_h(0, 4, out);
    w->error = getwyicerror(w->message);
}

static void open_card(void *arg) {
    WorkerCall *w = (WorkerCall *)arg;
    char serial[16] = {0};
    icrw_session_use(w->session);
    w->result = opencard_h(serial);
    w->error = error_number();
}

/* Makes no reader call of its own, so the error it gets can only come from another thread's call
   on the session. */
static void ask_only(void *arg) {
    WorkerCall *w = (WorkerCall *)arg;
    icrw_session_use(w->session);
    w->error = getwyicerror(w->message);
}

/* Joins at once, so the workers' calls and the main thread's follow each other in a fixed order. */
static void run_on_thread(ThreadBody body, WorkerCall *w) {
    Thread t;
    thread_start(&t, body, w);
    thread_join(&t);
}

/* Traces whose error a thread is told: its own last call's once it has made one on the session,
   otherwise the latest call's by any thread. */
static void worker_thread_status(void) {
    enum { kStatusParam2 = 10004 };
    char message[64] = {0}, out[33] = {0};
    const int32_t s = icrw_session_new();
    expect("session_new", s > 0, 1);
    expect("use", icrw_session_use(s), 0);
    WorkerCall worker = {s, sessions_port(0), 99, -99, {0}};
    run_on_thread(open_and_fail, &worker);
    expect("worker_read_failed", worker.result, kResultFailed);
    /* The extensions are no calls of the main thread's. */
    icrw_last_reader_status();
    icrw_last_os_error(NULL, 0, NULL, 0);
    expect("main_gets_the_workers_error", getwyicerror(message), worker.error);
    sessions_check(strcmp(message, worker.message) == 0, "main_gets_the_workers_message", "differs");
    /* Block 300 is refused as a bad second parameter, which gives the main thread an error of its
       own, 10004. */
    expect("main_own_call_refused", readblock_h(0, 300, out), kResultFailed);
    WorkerCall second = {s, 0, 99, -99, {0}};
    run_on_thread(open_card, &second);
    expect("second_worker_opened_the_card", second.result, kResultOk);
    /* The second worker's success is newer, yet the main thread must still get 10004. */
    expect("main_keeps_its_own", error_number(), kStatusParam2);
    WorkerCall asker = {s, 0, 99, -99, {0}};
    run_on_thread(ask_only, &asker);
    expect("a_thread_without_calls_gets_the_latest", asker.error, second.error);
    expect("close_reader", close_reader(), kResultOk);
    icrw_session_use(0);
    expect("session_free", icrw_session_free(s), 0);
}

const IcrwSessionCase icrw_session_cases[] = {
    {"two_threads_two_readers", two_threads_two_readers},
    {"one_thread_switching", one_thread_switching},
    {"busy_then_stale", busy_then_stale},
    {"same_device", same_device},
    {"map_at_the_same_moment", map_at_the_same_moment},
    {"worker_thread_status", worker_thread_status},
};
/* Computed here because the header declares the array without a size, so a host cannot take its
   sizeof. */
const int icrw_session_case_count = (int)(sizeof icrw_session_cases / sizeof icrw_session_cases[0]);

/* ---- Exit with busy threads --------------------------------------------- */

static void read_forever(void *arg) {
    char out[33] = {0};
    icrw_session_use(*(int32_t *)arg);
    for (;;) readblock_h(0, 4, out);
}

int sessions_exit_busy(const char *device0, const char *device1) {
    /* The threads are never joined and may use these while exit runs; static storage lasts until
       the process ends. */
    static int32_t sessions[2];
    static Thread threads[2];
    const char *devices[2] = {device0, device1};
    for (int r = 0; r < 2; ++r) {
        /* Mapped on the default session, which serves them all. Reader 0
         * stays on the default session, as a program without sessions. */
        icrw_session_use(0);
        if (icrw_map_port(61 + r, devices[r]) != 0) return 1;
        sessions[r] = r == 0 ? 0 : icrw_session_new();
        if (sessions[r] < 0 || icrw_session_use(sessions[r]) != 0 || open_port(61 + r) != kResultOk) {
            char os_text[128] = {0};
            fprintf(stderr, "sessions_exit_busy: reader %d did not open: error %ld, system error %ld %s\n", r,
                    (long)error_number(), (long)icrw_last_os_error(os_text, sizeof os_text, NULL, 0), os_text);
            return 1;
        }
    }
    icrw_session_use(0);
    /* Started only after both readers are open, so a failed set-up returns with no thread running. */
    for (int r = 0; r < 2; ++r) thread_start(&threads[r], read_forever, &sessions[r]);
    sleep_ms(300);
    printf("exiting at %lld\n", now_ms());
    /* Flushed before exit, so the host has the time even if the exit itself hangs. */
    fflush(stdout);
    /* Runs the normal exit handling, library clean-up included, while both threads are still
       reading. */
    exit(0);
}
