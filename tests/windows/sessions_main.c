/*
 * sessions_main.c - icrw_sessions.exe: the session cases of
 * tests/scenarios/sessions.c and the wait cases of tests/scenarios/waits.c
 * against icrw.dll, linked through its import library, with two
 * simulators that tests/windows/wine_harness.py links as COM ports.
 *
 *   icrw_sessions list
 *       One line per case: its name.
 *   icrw_sessions run NAME PORT0 PORT1
 *       One case against the simulators on COM<PORT0> and COM<PORT1>.
 *   icrw_sessions exit-busy PORT0 PORT1
 *       sessions_exit_busy on the two ports: the process ends while a
 *       thread of each of two sessions is inside a call.
 *   icrw_sessions exit-waiting PORT0 PORT1
 *       waits_exit_waiting on the first port: the process ends while a
 *       thread waits for a card.
 *
 * A case's requests go to the harness as a line "@@host control R LINE",
 * "@@host requests R" or "@@host other-card R" on standard output; the
 * harness answers with one line on standard input.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check_lines.h"
#include "sessions.h"

static int32_t g_ports[2];
static char g_devices[2][32];

void sessions_check(int ok, const char *name, const char *why_format, ...) {
    va_list args;
    va_start(args, why_format);
    check_line(ok, name, why_format, args);
    va_end(args);
}

int32_t sessions_port(int reader) { return g_ports[reader]; }
const char *sessions_device(int reader) { return g_devices[reader]; }

static void ask_host(const char *request, char *answer, size_t size) {
    printf("@@host %s\n", request);
    fflush(stdout);
    if (fgets(answer, (int)size, stdin) == NULL) answer[0] = '\0';
    answer[strcspn(answer, "\r\n")] = '\0';
}

void sessions_control(int reader, const char *line) {
    char request[256], answer[512];
    snprintf(request, sizeof request, "control %d %s", reader, line);
    ask_host(request, answer, sizeof answer);
}

long sessions_requests(int reader) {
    char request[64], answer[64];
    snprintf(request, sizeof request, "requests %d", reader);
    ask_host(request, answer, sizeof answer);
    return strtol(answer, NULL, 10);
}

const char *sessions_other_card(int reader) {
    static char paths[2][512];
    char request[64];
    snprintf(request, sizeof request, "other-card %d", reader);
    ask_host(request, paths[reader], sizeof paths[reader]);
    return paths[reader];
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        for (int i = 0; i < icrw_session_case_count; ++i) printf("%s\n", icrw_session_cases[i].name);
        for (int i = 0; i < icrw_wait_case_count; ++i) printf("%s\n", icrw_wait_cases[i].name);
        return 0;
    }
    if (argc < 4) {
        fprintf(stderr, "usage: icrw_sessions list | run NAME PORT0 PORT1 | exit-busy PORT0 PORT1 | exit-waiting PORT0 PORT1\n");
        return 2;
    }
    const int first = strcmp(argv[1], "run") == 0 ? 3 : 2;
    if (argc != first + 2) return 2;
    for (int r = 0; r < 2; ++r) {
        g_ports[r] = atoi(argv[first + r]);
        snprintf(g_devices[r], sizeof g_devices[r], "\\\\.\\COM%d", (int)g_ports[r]);
    }
    if (strcmp(argv[1], "exit-busy") == 0) return sessions_exit_busy(g_devices[0], g_devices[1]);
    if (strcmp(argv[1], "exit-waiting") == 0) return waits_exit_waiting(g_devices[0]);
    for (int i = 0; i < icrw_session_case_count; ++i)
        if (strcmp(icrw_session_cases[i].name, argv[2]) == 0) icrw_session_cases[i].run();
    for (int i = 0; i < icrw_wait_case_count; ++i)
        if (strcmp(icrw_wait_cases[i].name, argv[2]) == 0) icrw_wait_cases[i].run();
    return check_lines_finish();
}
