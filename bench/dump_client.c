/*
 * dump_client.c - a whole card dump through libicrw over icrw-sim's paced
 * line: key A of all 16 sectors loaded, then all 64 blocks read, as the
 * `icrw dump` tool does.
 *
 * It opens the reader at 115200 bit/s, changes the line to SPEED when that
 * differs, then times ROUNDS dumps. Each dump is 16 load-key exchanges
 * (13 bytes out, 5 back) and 64 read-block exchanges (7 out, 21 back):
 * 2080 bytes of ten bits on the wire. One line per dump:
 *   dump speed=9600 us=2406521 wire_us=2166667 exchanges=80
 *
 * With "minimal" it makes the same exchanges without the library: the
 * system calls the protocol needs (purge, one write, one read per answer
 * byte), so that the difference is what the library adds.
 *
 * Usage: icrw-bench-dump DEVICE SPEED ROUNDS [minimal]
 */
#define _GNU_SOURCE /* cfmakeraw */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "icrw/icrw.h"
#include "icrw/icrw_posix.h"

enum { kPort = 1, kSectors = 16, kBlocks = 64, kLoadKeyBytes = 13 + 5, kReadBlockBytes = 7 + 21 };

static const char kClockText[] = "20240102030405";
static const char kKey[] = "FFFFFFFFFFFF";

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int fail(const char* what) {
    char message[64] = "";
    fprintf(stderr, "dump: %s failed, error number %d\n", what, (int)getwyicerror(message));
    return 2;
}

/* The minimal client: one frame out, its answer read byte by byte up to
 * the end byte LEN puts, with VMIN 0 / VTIME 20 as the library's port. */
static int raw_exchange(int fd, const uint8_t* body, size_t n) {
    uint8_t frame[32];
    uint8_t bcc = 0;
    memcpy(frame, body, n);
    for (size_t i = 0; i < n; ++i) bcc ^= body[i];
    frame[n] = bcc;
    frame[n + 1] = 0x03;
    tcflush(fd, TCIOFLUSH);
    if (write(fd, frame, n + 2) != (ssize_t)(n + 2)) return -1;
    uint8_t answer[300];
    size_t got = 0;
    while (got < 2 || got < (size_t)answer[1] + 4u) {
        if (read(fd, answer + got, 1) != 1) return -1;
        if (got > 0 || answer[0] == 0x60) ++got;
    }
    return answer[2] == 0x01 ? 0 : -1;
}

static int raw_speed(int fd, speed_t code) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 20;
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    return tcsetattr(fd, TCSANOW, &t);
}

static int minimal(const char* device, long speed, long rounds, double wire_us) {
    const int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0 || raw_speed(fd, B115200) != 0) return 2;
    if (speed == 9600) {
        const uint8_t change[] = {0x60, 0x02, 0xC1, 0x01};
        if (raw_exchange(fd, change, sizeof change) != 0 || raw_speed(fd, B9600) != 0) return 2;
    }
    const uint8_t open_card[] = {0x60, 0x03, 0x31, 0x00, 0x11};
    if (raw_exchange(fd, open_card, sizeof open_card) != 0) return 2;
    for (long r = 0; r < rounds; ++r) {
        const double start = now_us();
        for (uint8_t s = 0; s < kSectors; ++s) {
            const uint8_t load[] = {0x60, 0x09, 0x34, 0x00, s, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            if (raw_exchange(fd, load, sizeof load) != 0) return 2;
        }
        for (uint8_t b = 0; b < kBlocks; ++b) {
            const uint8_t read_block[] = {0x60, 0x03, 0x32, 0x00, b};
            if (raw_exchange(fd, read_block, sizeof read_block) != 0) return 2;
        }
        printf("minimal speed=%ld us=%.0f wire_us=%.0f exchanges=%d\n", speed, now_us() - start, wire_us,
               kSectors + kBlocks);
    }
    close(fd);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: icrw-bench-dump DEVICE SPEED ROUNDS [minimal]\n");
        return 2;
    }
    const long speed = strtol(argv[2], NULL, 10);
    const long rounds = strtol(argv[3], NULL, 10);
    const long bytes = kSectors * kLoadKeyBytes + kBlocks * kReadBlockBytes;
    const double wire_us = (double)bytes * 10.0 * 1e6 / (double)speed;
    if (speed != 9600 && speed != 115200) {
        fprintf(stderr, "dump: SPEED is 9600 or 115200\n");
        return 2;
    }
    if (argc == 5) return minimal(argv[1], speed, rounds, wire_us);
    if (icrw_map_port(kPort, argv[1]) != 0 || open_reader(kPort, kClockText) != 0) return fail("open_reader");
    if (speed != 115200 && changebaudrate((int32_t)speed) != 0) return fail("changebaudrate");
    char serial[16];
    if (opencard_h(serial) != 0) return fail("opencard_h");
    for (long r = 0; r < rounds; ++r) {
        char text[40];
        const double start = now_us();
        for (int s = 0; s < kSectors; ++s)
            if (loadkey_h(0, s, kKey) != 0) return fail("loadkey_h");
        for (int b = 0; b < kBlocks; ++b)
            if (readblock_h(0, b, text) != 0) return fail("readblock_h");
        printf("dump speed=%ld us=%.0f wire_us=%.0f exchanges=%d\n", speed, now_us() - start, wire_us,
               kSectors + kBlocks);
    }
    close_reader();
    return 0;
}
