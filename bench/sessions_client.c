/*
 * sessions_client.c - two readers through two sessions of libicrw, at once
 * and one after the other, over two icrw-sim processes on their paced
 * lines (115200 bit/s): the line, not the processor, is the cost, as with
 * real readers.
 *
 * Each reader is opened on a session of its own, its card opened and key A
 * of sector 1 loaded; then EXCHANGES block reads are made on each reader,
 * either from two threads at once or from one thread, reader 0's and then
 * reader 1's. One line per run:
 *   sessions mode=parallel us=1234567 exchanges=400
 *
 * Usage: icrw-bench-sessions DEVICE0 DEVICE1 EXCHANGES parallel|sequential
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "icrw/icrw_ext.h"

static const char kClockText[] = "20240102030405";
static const char kKey[] = "FFFFFFFFFFFF";

typedef struct {
    int32_t session;
    int exchanges;
    int failed;
} Reader;

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void* read_blocks(void* arg) {
    Reader* r = (Reader*)arg;
    char out[33];
    icrw_session_use(r->session);
    for (int i = 0; i < r->exchanges; ++i)
        if (readblock_h(0, 4, out) != 0) ++r->failed;
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: icrw-bench-sessions DEVICE0 DEVICE1 EXCHANGES parallel|sequential\n");
        return 2;
    }
    const int parallel = strcmp(argv[4], "parallel") == 0;
    Reader readers[2];
    for (int i = 0; i < 2; ++i) {
        char serial[16];
        readers[i] = (Reader){icrw_session_new(), atoi(argv[3]), 0};
        if (readers[i].session <= 0 || icrw_session_use(readers[i].session) != 0 ||
            icrw_map_port(1, argv[1 + i]) != 0 || open_reader(1, kClockText) != 0 || opencard_h(serial) != 0 ||
            loadkey_h(0, 1, kKey) != 0) {
            fprintf(stderr, "sessions: reader %d did not open\n", i);
            return 2;
        }
    }
    const double start = now_us();
    if (parallel) {
        pthread_t threads[2];
        for (int i = 0; i < 2; ++i) pthread_create(&threads[i], NULL, read_blocks, &readers[i]);
        for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
    } else {
        for (int i = 0; i < 2; ++i) read_blocks(&readers[i]);
    }
    const double took = now_us() - start;
    if (readers[0].failed + readers[1].failed != 0) {
        fprintf(stderr, "sessions: %d exchanges failed\n", readers[0].failed + readers[1].failed);
        return 2;
    }
    printf("sessions mode=%s us=%.0f exchanges=%d\n", argv[4], took, 2 * readers[0].exchanges);
    return 0;
}
