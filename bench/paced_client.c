/*
 * paced_client.c - read-block exchanges on icrw-sim's paced line, by the
 * length-byte minimal client and through libicrw.
 *
 * On a line whose bytes come at its speed (icrw-sim paces them at 115200
 * bit/s), a host either wakes for every byte as it trickles in or waits
 * for the rest of the frame by its length. The minimal client here does the
 * least a host can: purge both directions, write the request in one call,
 * read byte by byte up to the start byte, then LEN and the status byte, then
 * the rest by LEN in reads of what is left (VMIN 0 / VTIME 20, the 2 s
 * silence limit), purge again. The library client makes the same exchange
 * with readblock_h. Both open the card and load key A of sector 1 first,
 * then time COUNT reads of block 4; each prints one line as pty_bench.h
 * does. scripts/bench.sh runs them in alternating rounds for the CPU time
 * and once more each under strace -c for the system calls per exchange.
 *
 * Usage: icrw-bench-paced DEVICE COUNT length|library
 */
#define _GNU_SOURCE /* cfmakeraw */
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "icrw/icrw.h"
#include "icrw/icrw_posix.h"
#include "pty_bench.h"

enum {
    kPort = 1,
    kSilenceTenths = 20,
    kLongestAnswer = 255 + 4,
    kWarmup = 20,
    kSector = 1,
    kReaderOk = 0x01,
};

static const char kClockText[] = "20240102030405";
static const char kKey[] = "FFFFFFFFFFFF";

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

/* One frame out (BCC and end byte appended), its answer in: the start
 * byte, LEN and the status byte, then the rest by LEN. */
static int length_exchange(int fd, const uint8_t* body, size_t n) {
    uint8_t frame[32];
    memcpy(frame, body, n);
    frame[n] = bench_bcc(body, n);
    frame[n + 1] = kEndByte;
    tcflush(fd, TCIOFLUSH);
    if (write(fd, frame, n + 2) != (ssize_t)(n + 2)) return -1;
    uint8_t answer[kLongestAnswer];
    do {
        if (read_all(fd, answer, 1) != 0) return -1;
    } while (answer[0] != kStartByte);
    if (read_all(fd, answer + 1, 2) != 0) return -1;
    const size_t size = (size_t)answer[1] + 4;
    if (read_all(fd, answer + 3, size - 3) != 0) return -1;
    tcflush(fd, TCIOFLUSH);
    if (answer[size - 1] != kEndByte || answer[size - 2] != bench_bcc(answer, size - 2)) return -1;
    return answer[2] == kReaderOk ? 0 : -1;
}

static int open_raw(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY);
    struct termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) return -1;
    cfmakeraw(&t);
    t.c_cflag &= ~(tcflag_t)(CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = kSilenceTenths;
    return tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

static int length_read_block(void* state) {
    static const uint8_t read_block[] = {kStartByte, 0x03, kReadBlockCommand, 0x00, kBenchBlock};
    return length_exchange(*(const int*)state, read_block, sizeof read_block);
}

static int library_read_block(void* state) {
    (void)state;
    char text[2 * kBlockSize + 1];
    return readblock_h(0, kBenchBlock, text) == 0 ? 0 : -1;
}

static int run_length(const char* device, long count) {
    int fd = open_raw(device);
    static const uint8_t open_card[] = {kStartByte, 0x03, 0x31, 0x00, 0x11};
    static const uint8_t load_key[] = {kStartByte, 0x09, 0x34, 0x00, kSector, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (fd < 0 || length_exchange(fd, open_card, sizeof open_card) != 0 ||
        length_exchange(fd, load_key, sizeof load_key) != 0) {
        perror(device);
        return 2;
    }
    const int status = bench_run_after("length", kWarmup, count, length_read_block, &fd);
    close(fd);
    return status;
}

static int run_library(const char* device, long count) {
    char serial[16];
    if (icrw_map_port(kPort, device) != 0 || open_reader(kPort, kClockText) != 0 || opencard_h(serial) != 0 ||
        loadkey_h(0, kSector, kKey) != 0) {
        char message[64] = "";
        fprintf(stderr, "library: the set-up on %s failed, error number %d\n", device, (int)getwyicerror(message));
        return 2;
    }
    const int status = bench_run_after("library", kWarmup, count, library_read_block, NULL);
    close_reader();
    return status;
}

int main(int argc, char** argv) {
    const long count = bench_count(argc, argv, "DEVICE COUNT length|library");
    if (argc == 4 && strcmp(argv[3], "length") == 0) return run_length(argv[1], count);
    if (argc == 4 && strcmp(argv[3], "library") == 0) return run_library(argv[1], count);
    fprintf(stderr, "usage: %s DEVICE COUNT length|library\n", argv[0]);
    return 2;
}
