/*
 * check_lines.h - the result lines of the Windows test programs
 * (icrw_dll_test.exe, icrw_scenarios.exe), which scripts/test-wine.sh and
 * tests/windows/wine_harness.py read: one "ok - NAME" or
 * "not ok - NAME: WHY" line per check, flushed as it happens (a program
 * that hangs still shows how far it got), then "dll-test: N passed,
 * M failed".
 */
#ifndef ICRW_TEST_CHECK_LINES_H
#define ICRW_TEST_CHECK_LINES_H

#include <stdarg.h>
#include <stdio.h>

static int g_checks_passed;
static int g_checks_failed;

static inline void check_line(int ok, const char *name, const char *why_format, va_list args) {
    if (ok) {
        ++g_checks_passed;
        printf("ok - %s\n", name);
    } else {
        ++g_checks_failed;
        printf("not ok - %s: ", name);
        vprintf(why_format, args);
        printf("\n");
    }
    fflush(stdout);
}

/* The count line; the exit status for it, 0 only without failures. */
static inline int check_lines_finish(void) {
    printf("dll-test: %d passed, %d failed\n", g_checks_passed, g_checks_failed);
    fflush(stdout);
    return g_checks_failed == 0 ? 0 : 1;
}

#endif /* ICRW_TEST_CHECK_LINES_H */
