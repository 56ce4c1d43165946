/*
 * bytewise_client.c - the least a host can do for one exchange.
 *
 * The yardstick for the library over a pty: the system calls the protocol
 * itself requires and nothing else. Per exchange: purge both directions,
 * write the request in one call, read the answer one byte per read() until
 * the end byte at index LEN + 3 (bytes before the start byte skipped, as
 * the library skips them), purge again.
 *
 * The 2000 ms silence limit of each read comes from termios (VMIN 0,
 * VTIME 20, what the library's POSIX port does) or, with "poll", from a
 * poll() before each byte, to show what that costs.
 *
 * With "length" it is the length-byte client, the pty benchmark's anchor:
 * byte by byte up to the start byte, then LEN and the status byte, then the
 * rest by LEN in reads of what is left, as a careful host reads a frame
 * (bench/paced_client.c does the same on a paced line).
 *
 * Usage: icrw-bench-bytewise DEVICE COUNT [vtime|poll|length]
 */
#define _GNU_SOURCE /* cfmakeraw */
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "pty_bench.h"

enum {
    kSilenceTenths = 20, /* VTIME: 2.0 s */
    kSilenceMs = 2000,
    kMaxReads = 256,
};

struct client {
    int fd;
    int use_poll;
    int by_length;
};

static int read_byte(const struct client* c, uint8_t* byte) {
    if (c->use_poll) {
        struct pollfd p = {c->fd, POLLIN, 0};
        if (poll(&p, 1, kSilenceMs) != 1) return -1;
    }
    return read(c->fd, byte, 1) == 1 ? 0 : -1;
}

static int answer_is_expected(const uint8_t* f, size_t n) {
    if (n != kReadBlockAnswerSize || f[1] != kBlockSize + 1 || f[2] != 0x01) return 0;
    if (f[n - 2] != bench_bcc(f, n - 2)) return 0;
    for (unsigned i = 0; i < kBlockSize; ++i)
        if (f[3 + i] != bench_block_byte(kBenchBlock, i)) return 0;
    return 1;
}

/* Reads exactly n bytes, in as few reads as the line allows. */
static int read_all(int fd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, out + got, n - got);
        if (r <= 0) return -1;
        got += (size_t)r;
    }
    return 0;
}

/* The start byte, LEN and the status byte, then the rest by LEN. */
static int read_by_length(int fd, uint8_t* frame, size_t* size) {
    do {
        if (read_all(fd, frame, 1) != 0) return -1;
    } while (frame[0] != kStartByte);
    if (read_all(fd, frame + 1, 2) != 0) return -1;
    *size = (size_t)frame[1] + 4;
    return read_all(fd, frame + 3, *size - 3);
}

static int exchange(void* state) {
    const struct client* c = state;
    uint8_t frame[kMaxReads];
    size_t i = 0;
    tcflush(c->fd, TCIOFLUSH);
    if (write(c->fd, kReadBlockRequest, sizeof kReadBlockRequest) != sizeof kReadBlockRequest)
        return -1;
    if (c->by_length) {
        if (read_by_length(c->fd, frame, &i) != 0) return -1;
        tcflush(c->fd, TCIOFLUSH);
        return answer_is_expected(frame, i) ? 0 : -1;
    }
    for (int reads = 0; reads < kMaxReads; ++reads) {
        uint8_t byte;
        if (read_byte(c, &byte) != 0) return -1;
        if (i == 0 && byte != kStartByte) continue;
        frame[i++] = byte;
        if (i >= 4 && byte == kEndByte && i == (size_t)frame[1] + 4) break;
    }
    tcflush(c->fd, TCIOFLUSH);
    return answer_is_expected(frame, i) ? 0 : -1;
}

static int open_raw(const char* device, int use_poll) {
    const int fd = open(device, O_RDWR | O_NOCTTY);
    struct termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) return -1;
    cfmakeraw(&t);
    t.c_cflag &= ~(tcflag_t)(CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = use_poll ? 0 : kSilenceTenths;
    return tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

int main(int argc, char** argv) {
    const long count = bench_count(argc, argv, "DEVICE COUNT [vtime|poll|length]");
    struct client c = {-1, argc > 3 && strcmp(argv[3], "poll") == 0, argc > 3 && strcmp(argv[3], "length") == 0};
    c.fd = open_raw(argv[1], c.use_poll);
    if (c.fd < 0) {
        perror(argv[1]);
        return 2;
    }
    const char* name = c.use_poll ? "bytewise-poll" : c.by_length ? "length" : "bytewise";
    const int status = bench_run(name, count, exchange, &c);
    close(c.fd);
    return status;
}
