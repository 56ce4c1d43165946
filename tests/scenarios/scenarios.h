/*
 * scenarios.h - the integration scenarios, written once in C against the
 * public interface: whole card sessions, the simulator's faults, the
 * field as it changes, the card's access rules and its image files.
 *
 * Two hosts run them: the native integration tests (one GoogleTest case
 * per scenario, against libicrw.so) and icrw_scenarios.exe under Wine
 * (against icrw.dll, 32-bit and 64-bit). A host gives each scenario a
 * folder of its own, starts icrw-sim with the run's options, makes the
 * simulator's pseudo-terminal the scenario's COM port, calls run() once
 * per simulator run, answers the scenario's requests (scenario_host) while
 * it runs, and afterwards checks the files in the folder.
 *
 * A host that runs as the superuser starts every simulator under an
 * unprivileged user that owns the scenario's folder: the superuser writes
 * through read-only folders, and the scenarios check what the simulator
 * does when it cannot.
 */
#ifndef ICRW_TEST_SCENARIOS_H
#define ICRW_TEST_SCENARIOS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char *name;
    /* icrw-sim options of each run, the runs separated by "|"; the last
     * part also serves the runs after it, and an empty part is the default
     * card and no files. A word "@NAME" stands for the file NAME in the
     * scenario's folder (any folder in NAME is made when it is first
     * named); "+fsize=N" is for the host, not the simulator: the simulator
     * starts with a file size limit of N bytes, a disk that is full;
     * "+proxy" puts a proxy between the library and the simulator, which
     * the scenario's "hold answer" request uses. */
    const char *sim_options;
    /* "FILE:TEXT=N;...": after the last run, TEXT occurs N times in FILE,
     * an @NAME; @stderr holds what the simulators of the runs wrote on
     * their standard error. */
    const char *file_checks;
    /* Simulator runs: each a fresh icrw-sim on the same folder. */
    int runs;
    /* One run (0 .. runs-1), with the simulator on scenario_port(). */
    void (*run)(int run_index);
} IcrwScenario;

extern const IcrwScenario icrw_scenarios[];
extern const int icrw_scenario_count;

/* The network scenarios: a host runs each once per network line, with a
 * device server (ser2net, on 127.0.0.1) in front of the simulator's pty:
 * RFC 2217 with the server's line at 115200 bit/s, and raw TCP with it at
 * the simulator's --baud. The scenario maps its COM port to the URL the
 * host gives ("server url") itself. */
extern const IcrwScenario icrw_network_scenarios[];
extern const int icrw_network_scenario_count;

/* The scenarios of icrw_scenarios that a host also runs with the
 * simulator on its TCP line (icrw-sim --listen 127.0.0.1:0, the COM port
 * mapped to the URL it prints): every one whose outcome does not hang on
 * the line's speed, which a socket does not carry, by name. */
extern const char *const icrw_sim_tcp_scenarios[];
extern const int icrw_sim_tcp_scenario_count;

/* The scenario of that name in either table, or NULL. */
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

/* Supplied by the host: what a scenario cannot do through the library.
 * The answer is one line (at most size - 1 bytes, "" for none), with
 * every file of the scenario's folder shown as @NAME, as in the request:
 *
 *   control LINE        LINE, then "status", on the simulator's standard
 *                       input; the answer is its status line
 *   second OPTIONS      another simulator with OPTIONS while this one
 *                       runs: "served" if it served (it is then stopped),
 *                       else "exit N ERRORS", its exit status and its
 *                       standard error on one line
 *   link NAME TARGET    NAME made a symbolic link to TARGET: "ok"
 *   readonly NAME       the folder NAME made read-only (r-x for its
 *                       owner) until the scenario ends: "ok"
 *   write NAME HEX      the file NAME made of the bytes HEX: "ok"
 *   read NAME           the bytes of the file NAME in hex ("" when it
 *                       does not exist)
 *   mode NAME           "file 600", "folder 700", "link" or "missing"
 *
 * and for the network scenarios:
 *
 *   server url          the URL of the device server in front of the
 *                       simulator ("rfc2217://127.0.0.1:N", "tcp://...")
 *   server stop         the server killed (SIGKILL): "ok"
 *   server start        the server started again on its port: "ok"
 *   server refused      a URL of the same scheme at a port of 127.0.0.1
 *                       where nothing listens
 *
 * and for a run with "+proxy":
 *
 *   hold answer         the answer to the next request held for 2.3 s,
 *                       every later byte behind it: "ok"
 *
 * Anything else answers "error: ..." */
void scenario_host(const char *request, char *answer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ICRW_TEST_SCENARIOS_H */
