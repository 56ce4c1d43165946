/*
 * scenarios.h - the integration scenarios, written once in C against the
 * public interface: whole card sessions and the simulator's faults.
 *
 * Two hosts run them: the native integration tests (one GoogleTest case
 * per scenario, against libicrw.so) and icrw_scenarios.exe under Wine
 * (against icrw.dll, 32-bit and 64-bit). A host starts icrw-sim with the
 * scenario's options, makes the simulator's pseudo-terminal the scenario's
 * COM port, calls run() once per simulator run, and afterwards checks the
 * files that the simulator wrote.
 */
#ifndef ICRW_TEST_SCENARIOS_H
#define ICRW_TEST_SCENARIOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char *name;
    /* icrw-sim options; "@image" and "@log" stand for a card image and a
     * frame log file that the host makes for the scenario. */
    const char *sim_options;
    /* "FILE:TEXT=N;...": after the last run, TEXT occurs N times in FILE
     * (@log or @image). */
    const char *file_checks;
    /* Simulator runs: each a fresh icrw-sim on the same files. */
    int runs;
    /* One run (0 .. runs-1), with the simulator on scenario_port(). */
    void (*run)(int run_index);
} IcrwScenario;

extern const IcrwScenario icrw_scenarios[];
extern const int icrw_scenario_count;

/* The scenario of that name, or NULL. */
const IcrwScenario *icrw_find_scenario(const char *name);

/* Supplied by the host: records one check (ok non-zero: passed) with a
 * printf-style reason for a failure, and names the COM port number that
 * reaches the simulator. */
void scenario_check(int ok, const char *name, const char *why_format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
int32_t scenario_port(void);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_TEST_SCENARIOS_H */
