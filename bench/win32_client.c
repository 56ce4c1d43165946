/*
 * win32_client.c - the least a Windows host can do for one exchange, with
 * the communications API alone: the yardstick for icrw.dll under Wine.
 *
 * Per exchange: PurgeComm both directions, one WriteFile of the request,
 * then the answer, and PurgeComm again. With "length" (the anchor) the
 * answer is read as a careful host reads a frame: the start byte, LEN and
 * the status byte in one ReadFile, then the rest (LEN + 1 bytes: data, BCC,
 * end byte) in one more. With "bytewise" one byte per ReadFile up to the
 * end byte, as the DLL read before it read by the length. The port's
 * time-outs are the library's: 10 ms a byte and 2000 ms.
 *
 * Usage: icrw-bench-win32.exe COMPORT COUNT length|bytewise
 */
#include <windows.h>

#include <string.h>

#include "pty_bench.h"

struct client {
    HANDLE port;
    int by_length;
};

static int read_exactly(HANDLE port, uint8_t* out, DWORD n) {
    DWORD got = 0;
    return ReadFile(port, out, n, &got, NULL) && got == n ? 0 : -1;
}

static int answer_is_expected(const uint8_t* f, size_t n) {
    if (n != kReadBlockAnswerSize || f[1] != kBlockSize + 1 || f[2] != 0x01) return 0;
    if (f[n - 2] != bench_bcc(f, n - 2)) return 0;
    for (unsigned i = 0; i < kBlockSize; ++i)
        if (f[3 + i] != bench_block_byte(kBenchBlock, i)) return 0;
    return 1;
}

static int exchange(void* state) {
    const struct client* c = state;
    uint8_t frame[260];
    size_t n = 0;
    DWORD written = 0;
    PurgeComm(c->port, PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (!WriteFile(c->port, kReadBlockRequest, sizeof kReadBlockRequest, &written, NULL) ||
        written != sizeof kReadBlockRequest)
        return -1;
    if (c->by_length) {
        if (read_exactly(c->port, frame, 3) != 0 || frame[0] != kStartByte) return -1;
        if (read_exactly(c->port, frame + 3, (DWORD)frame[1] + 1) != 0) return -1;
        n = (size_t)frame[1] + 4;
    } else {
        for (;;) {
            if (n >= sizeof frame || read_exactly(c->port, frame + n, 1) != 0) return -1;
            if (n == 0 && frame[0] != kStartByte) continue;
            ++n;
            if (n >= 4 && frame[n - 1] == kEndByte && n == (size_t)frame[1] + 4) break;
        }
    }
    PurgeComm(c->port, PURGE_TXCLEAR | PURGE_RXCLEAR);
    return answer_is_expected(frame, n) ? 0 : -1;
}

int main(int argc, char** argv) {
    const long count = bench_count(argc, argv, "COMPORT COUNT length|bytewise");
    struct client c = {INVALID_HANDLE_VALUE, argc > 3 && strcmp(argv[3], "length") == 0};
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\%s", argv[1]);
    c.port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    DCB dcb = {0};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS t = {0, 10, 2000, 0, 2000};
    if (c.port == INVALID_HANDLE_VALUE || !GetCommState(c.port, &dcb)) {
        fprintf(stderr, "win32 client: cannot open %s\n", name);
        return 2;
    }
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(c.port, &dcb) || !SetCommTimeouts(c.port, &t)) {
        fprintf(stderr, "win32 client: cannot set up %s\n", name);
        return 2;
    }
    const int status = bench_run(c.by_length ? "win32-length" : "win32-bytewise", count, exchange, &c);
    CloseHandle(c.port);
    return status;
}
