/*
 * pty_bench.h - what the pty benchmark programs share.
 *
 * The echo reader (echo_reader.c) answers read-block requests on a
 * pseudo-terminal; two clients make the same exchanges against it, one with
 * bare system calls (bytewise_client.c), one through libicrw
 * (library_client.c). Both time the same loop and print one line in the
 * same form, which scripts/bench.sh reads.
 */
#ifndef ICRW_BENCH_PTY_BENCH_H
#define ICRW_BENCH_PTY_BENCH_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum {
    kStartByte = 0x60,
    kEndByte = 0x03,
    kReadBlockCommand = 0x32,
    kBenchBlock = 4,
    kBlockSize = 16,
    /* 60 11 01 <16 data bytes> BCC 03 */
    kReadBlockAnswerSize = kBlockSize + 5,
    /* Exchanges made before the clock starts: page faults, caches, the
     * scheduler's first guesses. */
    kWarmupExchanges = 200,
};

/* Block 4 read with key mode 0: 60 03 32 00 04, its BCC, the end byte. */
static const uint8_t kReadBlockRequest[] = {kStartByte, 0x03, kReadBlockCommand, 0x00,
                                            kBenchBlock, 0x55, kEndByte};

/* The data the echo reader returns for a block: a pattern the clients can
 * check without sharing state with it. */
static inline uint8_t bench_block_byte(unsigned block, unsigned i) {
    return (uint8_t)(block * kBlockSize + i);
}

static inline uint8_t bench_bcc(const uint8_t* bytes, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= bytes[i];
    return x;
}

static inline double bench_clock(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static inline double bench_now(void) { return bench_clock(CLOCK_MONOTONIC); }

static inline int bench_repeat(long count, int (*exchange)(void* state), void* state) {
    for (long i = 0; i < count; ++i)
        if (exchange(state) != 0) return 1;
    return 0;
}

/* Runs the warm-up (bench_run: kWarmupExchanges) and then `count` timed
 * exchanges; each returns 0 when it
 * got the expected answer. Prints "NAME n=N us_per_exchange=X ..." with the
 * wall time and the CPU time (user and system) of the process per exchange,
 * and returns the process exit status. The CPU time scatters far less than
 * the wall time, which also holds the other side's scheduling. */
static inline int bench_run_after(const char* name, long warmup, long count, int (*exchange)(void* state),
                                  void* state) {
    if (bench_repeat(warmup, exchange, state) != 0) {
        fprintf(stderr, "%s: the warm-up failed (time-out or wrong answer)\n", name);
        return 1;
    }
    const double start = bench_now();
    const double cpu_start = bench_clock(CLOCK_PROCESS_CPUTIME_ID);
    const int failed = bench_repeat(count, exchange, state);
    const double cpu_seconds = bench_clock(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    const double seconds = bench_now() - start;
    if (failed) {
        fprintf(stderr, "%s: an exchange failed (time-out or wrong answer)\n", name);
        return 1;
    }
    printf("%s n=%ld us_per_exchange=%.2f exchanges_per_s=%.0f cpu_us_per_exchange=%.2f\n", name,
           count, seconds * 1e6 / (double)count, (double)count / seconds,
           cpu_seconds * 1e6 / (double)count);
    return 0;
}

static inline int bench_run(const char* name, long count, int (*exchange)(void* state), void* state) {
    return bench_run_after(name, kWarmupExchanges, count, exchange, state);
}

static inline long bench_count(int argc, char** argv, const char* usage) {
    if (argc < 3 || atol(argv[2]) <= 0) {
        fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        exit(2);
    }
    return atol(argv[2]);
}

#endif /* ICRW_BENCH_PTY_BENCH_H */
