/*
 * A program for the fork tests: it holds a reader (COM 63 mapped to the
 * simulator's pseudo-terminal) and forks, as the test asks:
 *
 *   fork_child PTY exit TRACE
 *       opens the reader with the trace on into TRACE and opens the card,
 *       forks a child that calls exit(0) at once (so the library's unload
 *       runs in it), waits for it and prints "child-exited"; then, after a
 *       line on standard input (the test has tried to open the reader
 *       meanwhile), opens the card again, prints "parent-ok" or
 *       "parent-failed", closes the reader and exits 0
 *   fork_child PTY busy
 *       opens the reader and prints "opened"; after a line on standard
 *       input (the test has made the reader silent) a thread reads a block,
 *       holding the session's lock for the read's deadline, and 300 ms
 *       later the program forks. The child reads a block on that session,
 *       converts a text and opens the reader on a session of its own,
 *       printing "child NAME RESULT ERROR" for each, and exits 0. The
 *       parent waits for the child and the thread and exits with the
 *       child's status.
 *
 * A non-zero exit status and a message on standard error when a step of
 * the set-up fails.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "icrw/icrw_ext.h"

enum { kPort = 63 };

static int32_t error_number(void) {
    char message[64] = {0};
    return getwyicerror(message);
}

static int open_port(void) {
    char clock[32] = {0};
    get_time(clock);
    return open_reader(kPort, clock);
}

static void wait_for_line(void) {
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) exit(3);
}

static int fail(const char *step) {
    fprintf(stderr, "fork_child: %s failed: error %ld\n", step, (long)error_number());
    return 2;
}

static int exit_case(const char *trace) {
    char serial[16] = {0};
    if (enterdebug(trace, 1) != 0) return fail("enterdebug");
    if (open_port() != 0) return fail("open_reader");
    if (opencard_h(serial) != 0) return fail("opencard_h");
    const pid_t child = fork();
    if (child < 0) return fail("fork");
    if (child == 0) exit(0);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("child");
    printf("child-exited\n");
    fflush(stdout);
    wait_for_line();
    printf(opencard_h(serial) == 0 ? "parent-ok\n" : "parent-failed\n");
    fflush(stdout);
    close_reader();
    enterdebug(NULL, 0);
    return 0;
}

static void *read_block(void *arg) {
    char out[33] = {0};
    *(int32_t *)arg = readblock_h(0, 4, out);
    return NULL;
}

static void report(const char *name, int32_t result) {
    printf("child %s %ld %ld\n", name, (long)result, (long)error_number());
}

static void child_calls(void) {
    char out[33] = {0};
    unsigned char bytes[4] = {0};
    report("readblock_h", readblock_h(0, 4, out));
    report("hextoascii", hextoascii("4142", bytes));
    const int32_t own = icrw_session_new();
    icrw_session_use(own);
    report("open_reader", open_port());
    fflush(stdout);
}

static int busy_case(void) {
    if (open_port() != 0) return fail("open_reader");
    printf("opened\n");
    fflush(stdout);
    wait_for_line();
    int32_t thread_result = 99;
    pthread_t thread;
    if (pthread_create(&thread, NULL, read_block, &thread_result) != 0) return fail("pthread_create");
    const struct timespec pause = {0, 300 * 1000000L};
    nanosleep(&pause, NULL);
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return fail("fork");
    if (child == 0) {
        child_calls();
        exit(0);
    }
    int status = 0;
    const int waited = waitpid(child, &status, 0) == child;
    pthread_join(thread, NULL);
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

int main(int argc, char **argv) {
    if (argc < 3 || icrw_map_port(kPort, argv[1]) != 0) return 2;
    if (strcmp(argv[2], "exit") == 0 && argc == 4) return exit_case(argv[3]);
    if (strcmp(argv[2], "busy") == 0) return busy_case();
    fprintf(stderr, "usage: fork_child PTY exit TRACE | PTY busy\n");
    return 2;
}
