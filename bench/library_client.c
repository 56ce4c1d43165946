/*
 * library_client.c - the same exchanges as bytewise_client.c, through libicrw.
 *
 * A C program using the library as any application would: it maps COM 1 to
 * the pty with icrw_map_port, opens the reader (the echo reader answers the
 * clock-set request of the speed probe), then times readblock_h of block 4:
 * purge, one write, a poll() and one read() of the whole answer, purge.
 * Whatever it costs beyond the length-byte client (bytewise_client.c with
 * "length") is the library's own work.
 *
 * Usage: icrw-bench-library DEVICE COUNT
 */
#include <string.h>

#include "icrw/icrw.h"
#include "icrw/icrw_posix.h"
#include "pty_bench.h"

enum { kBenchPort = 1, kBlockTextSize = 2 * kBlockSize + 1 };

static const char kClockText[] = "20240102030405";

struct client {
    char expected[kBlockTextSize];
};

static int exchange(void* state) {
    const struct client* c = state;
    char out[kBlockTextSize];
    if (readblock_h(0, kBenchBlock, out) != 0) return -1;
    return memcmp(out, c->expected, sizeof out) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
    const long count = bench_count(argc, argv, "DEVICE COUNT");
    struct client c;
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < kBlockSize; ++i) {
        const uint8_t b = bench_block_byte(kBenchBlock, i);
        c.expected[2 * i] = digits[b >> 4];
        c.expected[2 * i + 1] = digits[b & 15];
    }
    c.expected[2 * kBlockSize] = '\0';

    if (icrw_map_port(kBenchPort, argv[1]) != 0 || open_reader(kBenchPort, kClockText) != 0) {
        char message[64] = "";
        fprintf(stderr, "library: open_reader on %s failed, error number %d\n", argv[1],
                (int)getwyicerror(message));
        return 2;
    }
    const int status = bench_run("library", count, exchange, &c);
    close_reader();
    return status;
}
