/*
 * unload_busy.c - icrw_unload_busy.exe PORT: FreeLibrary while a thread is
 * inside a call. It loads icrw.dll at run time, opens the reader on
 * COM<PORT> (which wine_harness.py makes silent after the clock set), and
 * while a second thread waits in a block read on that silent reader (a
 * 2 s time-out), frees the library, 300 ms after the worker says it is
 * starting the call: the unload (DLL_PROCESS_DETACH with lpReserved null)
 * must wait its turn for the session's lock, so it ends after that call
 * and within one exchange's deadline of it.
 *
 * Output: the check lines of check_lines.h.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "check_lines.h"

typedef int32_t(__stdcall *GetTime)(char *);
typedef int32_t(__stdcall *OpenReader)(int32_t, const char *);
typedef int32_t(__stdcall *ReadBlockH)(int32_t, int32_t, char *);

static void check(int ok, const char *name, const char *why_format, ...) {
    va_list args;
    va_start(args, why_format);
    check_line(ok, name, why_format, args);
    va_end(args);
}

static ReadBlockH g_readblock_h;
static volatile LONG g_result = 99;
/* Set by the worker just before its call: on a loaded machine a new
 * thread may take longer than the pause below to run at all, and a
 * FreeLibrary before the call starts would unmap the code it is about to
 * enter. */
static HANDLE g_calling;

static DWORD WINAPI read_silent_reader(LPVOID unused) {
    char out[33] = {0};
    (void)unused;
    SetEvent(g_calling);
    InterlockedExchange(&g_result, g_readblock_h(0, 4, out));
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: icrw_unload_busy PORT\n");
        return 2;
    }
    HMODULE dll = LoadLibraryA("icrw.dll");
    check(dll != NULL, "load", "LoadLibrary failed (%lu)", GetLastError());
    if (dll == NULL) return check_lines_finish();
    GetTime get_time = (GetTime)(void (*)(void))GetProcAddress(dll, "get_time");
    OpenReader open_reader = (OpenReader)(void (*)(void))GetProcAddress(dll, "open_reader");
    g_readblock_h = (ReadBlockH)(void (*)(void))GetProcAddress(dll, "readblock_h");
    char clock[32] = {0};
    get_time(clock);
    const int32_t opened = open_reader(atoi(argv[1]), clock);
    check(opened == 0, "open_reader", "returned %ld", (long)opened);
    if (opened != 0) return check_lines_finish();
    g_calling = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE worker = CreateThread(NULL, 0, read_silent_reader, NULL, 0, NULL);
    WaitForSingleObject(g_calling, INFINITE);
    /* The call takes its lock and writes its request at once; its 2 s
     * time-out is what the unload must wait for. */
    Sleep(300);
    const ULONGLONG start = GetTickCount64();
    const BOOL freed = FreeLibrary(dll);
    const ULONGLONG took = GetTickCount64() - start;
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    CloseHandle(g_calling);
    check(freed, "freelibrary", "failed (%lu)", GetLastError());
    check(took >= 1000, "freelibrary_waited_for_the_call_under_way", "took %llu ms", took);
    check(took < 3000, "freelibrary_within_one_exchange", "took %llu ms", took);
    check(g_result == -1, "call_under_way_timed_out", "returned %ld", (long)g_result);
    check(GetModuleHandleA("icrw.dll") == NULL, "unloaded", "icrw.dll still loaded");
    return check_lines_finish();
}
