/*
 * echo_reader.c - a reader on a pseudo-terminal that answers at once.
 *
 * The benchmark's stand-in for a real reader: it has no card and no line
 * speed, and answers every complete request frame with one write() as soon
 * as the frame is in, so that a client's time per exchange is its own cost
 * plus the pty's. A read-block request (command 0x32) gets status 1 and the
 * block's 16 bytes (the pattern of bench_block_byte); every other request,
 * the clock setting of open_reader and the close request included, gets the
 * status-only answer 60 01 01 60 03.
 *
 * It prints the slave device's path on its first line, then serves one
 * client after another until SIGTERM or SIGINT, or until SECONDS have
 * passed (default 600, so that a forgotten reader does not linger).
 * It keeps a descriptor of the slave open itself: when a client closes the
 * device the master then sees no hang-up, and the next client finds the
 * reader still there.
 *
 * Usage: icrw-echo-reader [SECONDS]
 */
#define _GNU_SOURCE /* posix_openpt, ptsname, cfmakeraw */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "pty_bench.h"

enum {
    kDefaultSeconds = 600,
    kInputSize = 4096,
    kLongestFrame = 255 + 4,
};

static volatile sig_atomic_t g_stop;

static void on_signal(int signal_number) {
    (void)signal_number;
    g_stop = 1;
}

static size_t compose_answer(const uint8_t* request, uint8_t* answer) {
    size_t n = 0;
    answer[n++] = kStartByte;
    if (request[2] == kReadBlockCommand && request[1] >= 3) {
        answer[n++] = kBlockSize + 1;
        answer[n++] = 0x01;
        for (unsigned i = 0; i < kBlockSize; ++i) answer[n++] = bench_block_byte(request[4], i);
    } else {
        answer[n++] = 0x01;
        answer[n++] = 0x01;
    }
    answer[n] = bench_bcc(answer, n);
    ++n;
    answer[n++] = kEndByte;
    return n;
}

/* Answers every complete frame in in[0..have) and returns how many bytes
 * were used; the rest waits for more input. Bytes before a start byte are
 * dropped, as the library drops them. */
static size_t answer_frames(int master, const uint8_t* in, size_t have) {
    size_t used = 0;
    while (have - used >= 2) {
        if (in[used] != kStartByte) {
            ++used;
            continue;
        }
        const size_t frame_size = (size_t)in[used + 1] + 4;
        if (have - used < frame_size) break;
        uint8_t answer[kLongestFrame];
        const size_t n = compose_answer(in + used, answer);
        if (write(master, answer, n) != (ssize_t)n) perror("echo reader: write");
        used += frame_size;
    }
    return used;
}

static int open_pty(int* slave) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const char* name = ptsname(master);
    if (name == NULL) return -1;
    *slave = open(name, O_RDWR | O_NOCTTY);
    struct termios t;
    if (*slave < 0 || tcgetattr(*slave, &t) != 0) return -1;
    cfmakeraw(&t);
    if (tcsetattr(*slave, TCSANOW, &t) != 0) return -1;
    printf("%s\n", name);
    fflush(stdout);
    return master;
}

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : kDefaultSeconds;
    const double end = bench_now() + seconds;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    int slave = -1;
    const int master = open_pty(&slave);
    if (master < 0) {
        perror("echo reader: pty");
        return 1;
    }

    uint8_t in[kInputSize];
    size_t have = 0;
    while (!g_stop) {
        const int left_ms = (int)((end - bench_now()) * 1000);
        if (left_ms <= 0) break;
        struct pollfd p = {master, POLLIN, 0};
        const int ready = poll(&p, 1, left_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t r = read(master, in + have, sizeof in - have);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        have += (size_t)r;
        const size_t used = answer_frames(master, in, have);
        memmove(in, in + used, have - used);
        have -= used;
        /* A buffer full of bytes that never form a frame is noise. */
        if (have == sizeof in) have = 0;
    }
    close(slave);
    close(master);
    return 0;
}
