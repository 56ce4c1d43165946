/*
 * net_client.c - read-block exchanges with icrw-sim through a serial device
 * server (ser2net), by a minimal client on a plain socket and through
 * libicrw's network lines; scripts/bench.sh runs them in alternating
 * rounds through the same server.
 *
 *   icrw-bench-net socket HOST PORT COUNT [quickack]   the raw TCP line,
 *       by hand: per exchange the request written in one send(), the
 *       answer received up to its end byte (LEN + 3), nothing else; with
 *       "quickack", TCP_QUICKACK after each receive as the library does,
 *       so that the server's Nagle wait on a delayed acknowledgement does
 *       not slow the yardstick down
 *   icrw-bench-net library URL COUNT        readblock_h through libicrw,
 *       over tcp:// or rfc2217:// (with the purges the library makes)
 *
 * Both first open the card and load key A of sector 1, then time COUNT
 * reads of block 4 after a short warm-up, and print the line of
 * pty_bench.h.
 */
#define _GNU_SOURCE
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "pty_bench.h"

enum { kPort = 1, kWarmup = 20, kMaxAnswer = 300 };

static const char kClockText[] = "20240102030405";

/* One frame out, the answer in up to its end byte; 0 when it came with
 * status 1. */
static int g_quick_ack;

static int socket_exchange_frame(int fd, const uint8_t* body, size_t n, uint8_t* answer, size_t* got) {
    uint8_t frame[32];
    memcpy(frame, body, n);
    frame[n] = bench_bcc(body, n);
    frame[n + 1] = kEndByte;
    if (send(fd, frame, n + 2, 0) != (ssize_t)(n + 2)) return -1;
    *got = 0;
    while (*got < 2 || *got < (size_t)answer[1] + 4u) {
        const ssize_t r = recv(fd, answer + *got, kMaxAnswer - *got, 0);
        if (r <= 0) return -1;
        *got += (size_t)r;
        if (g_quick_ack) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &g_quick_ack, sizeof g_quick_ack);
    }
    return answer[2] == 0x01 ? 0 : -1;
}

static int socket_exchange(void* state) {
    const int fd = *(const int*)state;
    uint8_t answer[kMaxAnswer];
    size_t got = 0;
    static const uint8_t read_block[] = {kStartByte, 0x03, kReadBlockCommand, 0x00, kBenchBlock};
    if (socket_exchange_frame(fd, read_block, sizeof read_block, answer, &got) != 0) return -1;
    return got == kReadBlockAnswerSize ? 0 : -1;
}

static int socket_client(const char* host, const char* port, long count) {
    struct addrinfo hints = {0}, *found = NULL;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &found) != 0) return 2;
    const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    const int on = 1;
    if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) return 2;
    freeaddrinfo(found);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8_t answer[kMaxAnswer];
    size_t got = 0;
    static const uint8_t open_card[] = {kStartByte, 0x03, 0x31, 0x00, 0x11};
    static const uint8_t load_key[] = {kStartByte, 0x09, 0x34, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (socket_exchange_frame(fd, open_card, sizeof open_card, answer, &got) != 0 ||
        socket_exchange_frame(fd, load_key, sizeof load_key, answer, &got) != 0) {
        fprintf(stderr, "socket: the card did not open\n");
        return 2;
    }
    const int status = bench_run_after(g_quick_ack ? "socket-quickack" : "socket", kWarmup, count, socket_exchange, (void*)&fd);
    close(fd);
    return status;
}

static int library_exchange(void* state) {
    (void)state;
    char out[2 * kBlockSize + 1];
    return readblock_h(0, kBenchBlock, out) == 0 ? 0 : -1;
}

static int library_client(const char* url, long count) {
    char serial[16];
    if (icrw_map_port(kPort, url) != 0 || open_reader(kPort, kClockText) != 0 || opencard_h(serial) != 0 ||
        loadkey_h(0, 1, "FFFFFFFFFFFF") != 0) {
        char message[64] = "";
        fprintf(stderr, "library: no reader at %s, error number %d\n", url, (int)getwyicerror(message));
        return 2;
    }
    const int status = bench_run_after(strncmp(url, "tcp:", 4) == 0 ? "library-tcp" : "library-rfc2217", kWarmup,
                                       count, library_exchange, NULL);
    close_reader();
    return status;
}

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "socket") == 0) {
        g_quick_ack = argc == 6 && strcmp(argv[5], "quickack") == 0;
        return socket_client(argv[2], argv[3], atol(argv[4]));
    }
    if (argc == 4 && strcmp(argv[1], "library") == 0) return library_client(argv[2], atol(argv[3]));
    fprintf(stderr, "usage: icrw-bench-net socket HOST PORT COUNT [quickack] | library URL COUNT\n");
    return 2;
}
