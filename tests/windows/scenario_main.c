/*
 * scenario_main.c - icrw_scenarios.exe: the integration scenarios of
 * tests/scenarios against icrw.dll, which this program links through its
 * import library as an application does.
 *
 *   icrw_scenarios list
 *       One line per scenario: name, icrw-sim options, file checks and the
 *       number of simulator runs, separated by tabs.
 *   icrw_scenarios run NAME PORT RUN
 *       One run of a scenario against the simulator on COM<PORT>, which
 *       tests/windows/wine_harness.py links to its pseudo-terminal.
 *
 * Output: one "ok - NAME" or "not ok - NAME: WHY" line per check, then
 * "dll-test: N passed, M failed"; the exit status is 0 only without failures.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scenarios.h"

static int g_passed;
static int g_failed;
static int32_t g_port;

void scenario_check(int ok, const char *name, const char *why_format, ...) {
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
}

int32_t scenario_port(void) { return g_port; }

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        for (int i = 0; i < icrw_scenario_count; ++i)
            printf("%s\t%s\t%s\t%d\n", icrw_scenarios[i].name, icrw_scenarios[i].sim_options,
                   icrw_scenarios[i].file_checks, icrw_scenarios[i].runs);
        return 0;
    }
    if (argc != 5 || strcmp(argv[1], "run") != 0) {
        fprintf(stderr, "usage: icrw_scenarios list | run NAME PORT RUN\n");
        return 2;
    }
    const IcrwScenario *scenario = icrw_find_scenario(argv[2]);
    g_port = atoi(argv[3]);
    const int run = atoi(argv[4]);
    if (scenario == NULL || run < 0 || run >= scenario->runs)
        scenario_check(0, argv[2], "no such scenario or run %d", run);
    else
        scenario->run(run);
    printf("dll-test: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
