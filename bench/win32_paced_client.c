/*
 * win32_paced_client.c - read-block exchanges on icrw-sim's paced line
 * from a Windows program under Wine, by the length-byte minimal Win32
 * client and through icrw.dll: the Windows twin of paced_client.c.
 *
 * The minimal client purges, writes the request in one WriteFile, reads
 * the start byte, LEN and the status byte in one ReadFile and the rest by
 * LEN in one more, and purges again, under the library's time-outs (10 ms
 * a byte and 2000 ms). The library client makes the same exchange with
 * readblock_h. Both open the card and load key A of sector 1 first, then
 * time COUNT reads of block 4 and print one line as pty_bench.h does;
 * scripts/bench-wine.sh compares their CPU time.
 *
 * Usage: icrw-bench-win32-paced.exe COMPORT COUNT length|library
 */
#include <windows.h>

#include <string.h>

#include "icrw/icrw.h"
#include "pty_bench.h"

enum {
    kLongestAnswer = 255 + 4,
    kWarmup = 20,
    kSector = 1,
    kReaderOk = 0x01,
};

static const char kClockText[] = "20240102030405";
static const char kKey[] = "FFFFFFFFFFFF";

static int read_exactly(HANDLE port, uint8_t* out, DWORD n) {
    DWORD got = 0;
    return ReadFile(port, out, n, &got, NULL) && got == n ? 0 : -1;
}

/* One frame out (BCC and end byte appended), its answer in by its length. */
static int length_exchange(HANDLE port, const uint8_t* body, size_t n) {
    uint8_t frame[32];
    memcpy(frame, body, n);
    frame[n] = bench_bcc(body, n);
    frame[n + 1] = kEndByte;
    PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR);
    DWORD written = 0;
    if (!WriteFile(port, frame, (DWORD)(n + 2), &written, NULL) || written != n + 2) return -1;
    uint8_t answer[kLongestAnswer];
    if (read_exactly(port, answer, 3) != 0 || answer[0] != kStartByte) return -1;
    const size_t size = (size_t)answer[1] + 4;
    if (read_exactly(port, answer + 3, (DWORD)(size - 3)) != 0) return -1;
    PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (answer[size - 1] != kEndByte || answer[size - 2] != bench_bcc(answer, size - 2)) return -1;
    return answer[2] == kReaderOk ? 0 : -1;
}

static HANDLE open_raw(const char* com) {
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\%s", com);
    const HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    DCB dcb = {0};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS t = {0, 10, 2000, 0, 2000};
    if (port == INVALID_HANDLE_VALUE || !GetCommState(port, &dcb)) return INVALID_HANDLE_VALUE;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(port, &dcb) || !SetCommTimeouts(port, &t)) {
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

static int length_read_block(void* state) {
    static const uint8_t read_block[] = {kStartByte, 0x03, kReadBlockCommand, 0x00, kBenchBlock};
    return length_exchange(*(HANDLE*)state, read_block, sizeof read_block);
}

static int library_read_block(void* state) {
    (void)state;
    char text[2 * kBlockSize + 1];
    return readblock_h(0, kBenchBlock, text) == 0 ? 0 : -1;
}

static int run_length(const char* com, long count) {
    HANDLE port = open_raw(com);
    static const uint8_t open_card[] = {kStartByte, 0x03, 0x31, 0x00, 0x11};
    static const uint8_t load_key[] = {kStartByte, 0x09, 0x34, 0x00, kSector, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (port == INVALID_HANDLE_VALUE || length_exchange(port, open_card, sizeof open_card) != 0 ||
        length_exchange(port, load_key, sizeof load_key) != 0) {
        fprintf(stderr, "length: the set-up on %s failed\n", com);
        return 2;
    }
    const int status = bench_run_after("win32-length", kWarmup, count, length_read_block, &port);
    CloseHandle(port);
    return status;
}

static int run_library(const char* com, long count) {
    char serial[16];
    const int port = atoi(com + 3);
    if (open_reader(port, kClockText) != 0 || opencard_h(serial) != 0 || loadkey_h(0, kSector, kKey) != 0) {
        char message[64] = "";
        fprintf(stderr, "library: the set-up on %s failed, error number %d\n", com, (int)getwyicerror(message));
        return 2;
    }
    const int status = bench_run_after("library", kWarmup, count, library_read_block, NULL);
    close_reader();
    return status;
}

int main(int argc, char** argv) {
    const long count = bench_count(argc, argv, "COMPORT COUNT length|library");
    if (argc == 4 && strncmp(argv[1], "COM", 3) == 0) {
        if (strcmp(argv[3], "length") == 0) return run_length(argv[1], count);
        if (strcmp(argv[3], "library") == 0) return run_library(argv[1], count);
    }
    fprintf(stderr, "usage: %s COMPORT COUNT length|library\n", argv[0]);
    return 2;
}
