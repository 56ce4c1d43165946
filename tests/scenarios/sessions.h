/*
 * sessions.h - the session cases, written once in C against the public
 * interface: two readers (two icrw-sim processes) driven from one process,
 * a session each.
 *
 * Two hosts run them, as they run the scenarios (scenarios.h): the native
 * integration tests against libicrw.so (tests/integration/sessions_test.cpp,
 * also under TSan) and icrw_sessions.exe under Wine against both icrw.dll
 * builds (tests/windows/sessions_main.c, served by wine_harness.py). A host
 * starts two simulators with their default card, makes them reachable as
 * two COM ports, and calls a case's run() once.
 *
 * sessions_exit_busy is the body of a child process: the host times how
 * long its exit takes with a busy thread on each of two sessions.
 */
#ifndef ICRW_TEST_SESSIONS_H
#define ICRW_TEST_SESSIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char *name;
    void (*run)(void);
} IcrwSessionCase;

extern const IcrwSessionCase icrw_session_cases[];
extern const int icrw_session_case_count;

/* Supplied by the host: records one check (ok non-zero: passed) with a
 * printf-style reason for a failure. */
void sessions_check(int ok, const char *name, const char *why_format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* Supplied by the host, for reader 0 or 1: the COM number that reaches
 * its simulator (mapped on the default session, or a Wine COM port), the
 * device text that number opens, a control line for the simulator (it
 * returns once the simulator has taken it), and the simulator's count of
 * requests received so far. */
int32_t sessions_port(int reader);
const char *sessions_device(int reader);
void sessions_control(int reader, const char *line);
long sessions_requests(int reader);
/* Supplied by the host: a card image that reader's simulator can load
 * (for a control line "swap IMAGE"), of a card whose serial number is
 * 0A0B0C0D0E and otherwise as the default card. */
const char *sessions_other_card(int reader);

/* The wait cases (waits.c): the same hosts, the same two simulators. */
extern const IcrwSessionCase icrw_wait_cases[];
extern const int icrw_wait_case_count;

/* A child process's body: maps COM 61 and 62 to the two devices, opens
 * the first on the default session and the second on a session of its
 * own, starts a thread per session that reads a
 * block again and again, prints "exiting" and calls exit(0) while both are
 * inside their calls. The host makes both readers silent after the clock
 * set first. Returns (non-zero) only when the set-up fails. */
int sessions_exit_busy(const char *device0, const char *device1);

/* A child process's body: maps COM 61 to device, opens it on the default
 * session, starts a thread that waits for a card without a time-out,
 * prints "exiting" and calls exit(0) while the wait is under way. The
 * host empties the field first. Returns only when the set-up fails. */
int waits_exit_waiting(const char *device);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_TEST_SESSIONS_H */
