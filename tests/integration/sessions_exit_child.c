/*
 * The child of the session exit cases: sessions_exit_child DEVICE0 DEVICE1
 * opens a reader on each device, a session each, and exits while a thread
 * of each session is inside a call; sessions_exit_child wait DEVICE exits
 * while a thread waits for a card (tests/scenarios/sessions.h).
 */
#include <stdio.h>
#include <string.h>

#include "sessions.h"

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "wait") == 0) return waits_exit_waiting(argv[2]);
    if (argc != 3) {
        fprintf(stderr, "usage: sessions_exit_child DEVICE0 DEVICE1\n");
        return 2;
    }
    return sessions_exit_busy(argv[1], argv[2]);
}

/* The cases themselves do not run here: their host functions are unused. */
void sessions_check(int ok, const char *name, const char *why_format, ...) {
    (void)ok;
    (void)name;
    (void)why_format;
}
int32_t sessions_port(int reader) { return (int32_t)(61 + reader); }
const char *sessions_device(int reader) {
    (void)reader;
    return "";
}
void sessions_control(int reader, const char *line) {
    (void)reader;
    (void)line;
}
long sessions_requests(int reader) {
    (void)reader;
    return 0;
}
const char *sessions_other_card(int reader) {
    (void)reader;
    return "";
}
