/*
 * wait_client.c - what a wait for a card costs on the line, and how close
 * its time-out comes to the time asked for, against icrw-sim on its paced
 * line (115200 bit/s, 3 ms a command by default).
 *
 * The trace records every request frame and every answer (each after a
 * mark of its own), so its frames are the polls and their bytes the line's
 * load. One line per run:
 *   wait mode=empty interval=50 ms=1000 took=1003 polls=21 bytes=252 line_ms=21.9
 * where took is the wait's own length (time-out asked: ms), polls the
 * requests sent, bytes those sent and received, and line_ms the line time
 * of those bytes (ten bits each), per second of waiting.
 *
 * Modes: empty (icrw_wait_card, no card in the field: start the simulator
 * with --no-card), card (icrw_wait_removal, a memory card that stays), cpu
 * (icrw_wait_removal, a CPU card in a session that stays).
 *
 * Usage: icrw-bench-wait DEVICE empty|card|cpu WAIT_MS INTERVAL_MS TRACE_FILE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "icrw/icrw_ext.h"

static const char kClockText[] = "20240102030405";
enum { kStartByte = 0x60, kFrameOverhead = 4, kBitsPerByte = 10, kBaud = 115200 };

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* The frames of a trace and their bytes: each frame is 60 LEN ... BCC 03;
 * the marks between them are not on the line. */
static void count_frames(const char *path, long *frames, long *bytes) {
    FILE *f = fopen(path, "rb");
    static unsigned char data[1 << 20];
    const size_t n = f ? fread(data, 1, sizeof data, f) : 0;
    if (f) fclose(f);
    *frames = 0;
    *bytes = 0;
    for (size_t i = 0; i < n;) {
        if (data[i] == kStartByte && i + 1 < n) {
            const size_t size = (size_t)data[i + 1] + kFrameOverhead;
            i += size;
            *bytes += (long)size;
            ++*frames;
        } else {
            ++i;
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: icrw-bench-wait DEVICE empty|card|cpu WAIT_MS INTERVAL_MS TRACE_FILE\n");
        return 2;
    }
    const char *mode = argv[2];
    const int wait_ms = atoi(argv[3]);
    char serial[16] = {0}, response[64] = {0};
    if (icrw_map_port(1, argv[1]) != 0 || open_reader(1, kClockText) != 0 ||
        icrw_set_poll_interval(atoi(argv[4])) != 0) {
        fprintf(stderr, "wait: the reader did not open\n");
        return 1;
    }
    if (strcmp(mode, "empty") != 0 && opencard_h(serial) != 0) {
        fprintf(stderr, "wait: no card to wait on\n");
        return 1;
    }
    if (strcmp(mode, "cpu") == 0 && pro_command_h("00A40000021001", response) != 0) {
        fprintf(stderr, "wait: the CPU card did not answer\n");
        return 1;
    }
    if (enterdebug(argv[5], 1) != 0) {
        fprintf(stderr, "wait: the trace did not open\n");
        return 1;
    }
    const double start = now_ms();
    const int result = strcmp(mode, "empty") == 0 ? icrw_wait_card(wait_ms, serial) : icrw_wait_removal(wait_ms, NULL);
    const double took = now_ms() - start;
    enterdebug("", 0);
    close_reader();
    if (result != ICRW_WAIT_TIMEOUT) {
        fprintf(stderr, "wait: the wait ended with %d, not its time-out\n", result);
        return 1;
    }
    long frames = 0, bytes = 0;
    count_frames(argv[5], &frames, &bytes);
    const double line_ms = (double)bytes * kBitsPerByte * 1000.0 / kBaud;
    printf("wait mode=%s interval=%s ms=%d took=%.0f polls=%ld bytes=%ld line_ms=%.1f\n", mode, argv[4], wait_ms,
           took, frames / 2, bytes, line_ms * 1000.0 / took);
    return 0;
}
