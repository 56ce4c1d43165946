/*
 * scenario_main.c - icrw_scenarios.exe: the integration scenarios of
 * tests/scenarios against icrw.dll, which this program links through its
 * import library as an application does.
 *
 *   icrw_scenarios list
 *       One line per scenario: name, icrw-sim options, file checks and the
 *       number of simulator runs, separated by tabs; a network scenario's
 *       line has a fifth field, "network"; then each scenario that also
 *       runs with the simulator on its TCP line again, with "sim-tcp".
 *   icrw_scenarios run NAME PORT RUN [DEVICE]
 *       One run of a scenario against the simulator on COM<PORT>, which
 *       tests/windows/wine_harness.py links to its pseudo-terminal, or
 *       which the program maps to DEVICE (the simulator's tcp:// URL).
 *
 * A scenario's requests to its host go to the harness as a line
 * "@@host REQUEST" on standard output; the harness answers with one line
 * on standard input.
 *
 * Output: the check lines of check_lines.h; the exit status is 0 only
 * without failures.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "icrw/icrw_ext.h"

#include "check_lines.h"
#include "scenarios.h"

static int32_t g_port;

void scenario_check(int ok, const char *name, const char *why_format, ...) {
    va_list args;
    va_start(args, why_format);
    check_line(ok, name, why_format, args);
    va_end(args);
}

int32_t scenario_port(void) { return g_port; }

void scenario_host(const char *request, char *answer, size_t size) {
    printf("@@host %s\n", request);
    fflush(stdout);
    if (fgets(answer, (int)size, stdin) == NULL) {
        snprintf(answer, size, "error: the harness did not answer");
        return;
    }
    answer[strcspn(answer, "\r\n")] = '\0';
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        for (int i = 0; i < icrw_scenario_count; ++i)
            printf("%s\t%s\t%s\t%d\n", icrw_scenarios[i].name, icrw_scenarios[i].sim_options,
                   icrw_scenarios[i].file_checks, icrw_scenarios[i].runs);
        for (int i = 0; i < icrw_network_scenario_count; ++i)
            printf("%s\t%s\t%s\t%d\tnetwork\n", icrw_network_scenarios[i].name, icrw_network_scenarios[i].sim_options,
                   icrw_network_scenarios[i].file_checks, icrw_network_scenarios[i].runs);
        for (int i = 0; i < icrw_sim_tcp_scenario_count; ++i) {
            const IcrwScenario *s = icrw_find_scenario(icrw_sim_tcp_scenarios[i]);
            if (s != NULL) printf("%s\t%s\t%s\t%d\tsim-tcp\n", s->name, s->sim_options, s->file_checks, s->runs);
        }
        return 0;
    }
    if ((argc != 5 && argc != 6) || strcmp(argv[1], "run") != 0) {
        fprintf(stderr, "usage: icrw_scenarios list | run NAME PORT RUN [DEVICE]\n");
        return 2;
    }
    const IcrwScenario *scenario = icrw_find_scenario(argv[2]);
    g_port = atoi(argv[3]);
    const int run = atoi(argv[4]);
    if (argc == 6 && icrw_map_port(g_port, argv[5]) != 0) scenario_check(0, argv[2], "cannot map to %s", argv[5]);
    if (scenario == NULL || run < 0 || run >= scenario->runs)
        scenario_check(0, argv[2], "no such scenario or run %d", run);
    else
        scenario->run(run);
    return check_lines_finish();
}
