// icrw-sim.exe: the virtual card reader on Windows, served on a TCP socket.
//
// Windows has no pseudo-terminal to stand in for a COM port, so the reader
// is served on its TCP line alone (--listen), which the library reaches as
// tcp://HOST:PORT through icrw_map_port or the configured port map. The
// rest is the same program as on POSIX (program.cpp). Standard input is
// read by a thread of its own, since a console or pipe handle cannot wait
// in select(); the thread and the console's Ctrl+C handler wake the loop
// through a loopback datagram socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "sim/line_tcp.h"
#include "sim/listen_address.h"
#include "sim/program.h"

namespace {

using sim::fail;
using sim::kExitFailure;
using sim::kExitUsage;

constexpr std::size_t kReadChunk = 512;

// What the standard input thread and the Ctrl+C handler hand the loop.
struct Inbox {
    CRITICAL_SECTION guard;
    std::string bytes;
    bool input_ended = false;
    bool stop = false;
    SOCKET wake = INVALID_SOCKET;  // bound to 127.0.0.1, sent to itself
    sockaddr_in wake_address{};
};

Inbox inbox;

void wake_loop() {
    const char byte = 1;
    sendto(inbox.wake, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&inbox.wake_address),
           sizeof inbox.wake_address);
}

BOOL WINAPI on_console_stop(DWORD) {
    EnterCriticalSection(&inbox.guard);
    inbox.stop = true;
    LeaveCriticalSection(&inbox.guard);
    wake_loop();
    return TRUE;
}

DWORD WINAPI read_standard_input(LPVOID) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char chunk[256];
    for (;;) {
        DWORD got = 0;
        const BOOL ok = ReadFile(input, chunk, sizeof chunk, &got, nullptr);
        EnterCriticalSection(&inbox.guard);
        if (!ok || got == 0)
            inbox.input_ended = true;
        else
            inbox.bytes.append(chunk, got);
        const bool ended = inbox.input_ended;
        LeaveCriticalSection(&inbox.guard);
        wake_loop();
        if (ended) return 0;
    }
}

bool wake_socket_open() {
    inbox.wake = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (inbox.wake == INVALID_SOCKET) return false;
    inbox.wake_address.sin_family = AF_INET;
    inbox.wake_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof inbox.wake_address;
    u_long on = 1;
    return bind(inbox.wake, reinterpret_cast<sockaddr*>(&inbox.wake_address), sizeof inbox.wake_address) == 0 &&
           getsockname(inbox.wake, reinterpret_cast<sockaddr*>(&inbox.wake_address), &length) == 0 &&
           ioctlsocket(inbox.wake, FIONBIO, &on) == 0;
}

void wake_socket_drain() {
    char bytes[64];
    while (recv(inbox.wake, bytes, sizeof bytes, 0) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    const auto options = sim::program_options(argc, argv, exit_code);
    if (!options) return exit_code;
    if (options->listen.empty())
        return fail(kExitUsage,
                    "on Windows the simulated reader is served on a TCP socket: give --listen HOST:PORT "
                    "(--listen 127.0.0.1:0 for any free port) and map the COM number to the URL it prints");
    const auto program = sim::Program::make(*options, exit_code);
    if (!program) return exit_code;

    WSADATA wsa{};
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail(kExitFailure, "Winsock did not start");
    std::string error;
    const auto address = sim::listen_address_parse(options->listen, error);
    if (!address) return fail(kExitUsage, "--listen: " + error);
    const auto tcp = sim::TcpServer::listen(*address, options->baud, error);
    if (!tcp) return fail(kExitFailure, error);
    InitializeCriticalSection(&inbox.guard);
    if (!wake_socket_open()) return fail(kExitFailure, "the loop's wake-up socket cannot be made");
    SetConsoleCtrlHandler(on_console_stop, TRUE);
    // Sleeps to the millisecond: the line is paced by sleeps.
    timeBeginPeriod(1);
    tcp->set_pacing(options->pace, std::chrono::milliseconds(options->latency()));

    sim::Session& session = program->session();
    std::printf("%s\n", tcp->url().c_str());
    std::fflush(stdout);
    const HANDLE input_thread = CreateThread(nullptr, 0, read_standard_input, nullptr, 0, nullptr);
    if (input_thread == nullptr) return fail(kExitFailure, "standard input cannot be read");

    uint8_t buffer[kReadChunk];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(static_cast<SOCKET>(tcp->listener()), &readable);
        FD_SET(inbox.wake, &readable);
        if (tcp->client() != sim::TcpServer::kNone) FD_SET(static_cast<SOCKET>(tcp->client()), &readable);
        timeval idle{0, sim::Session::kIdleResetMs * 1000};
        const int ready = select(0, &readable, nullptr, nullptr, session.partial() ? &idle : nullptr);
        if (ready < 0) return fail(kExitFailure, "select failed: " + std::to_string(WSAGetLastError()));
        if (ready == 0) {
            session.line_idle();
            continue;
        }
        if (tcp->client() != sim::TcpServer::kNone && FD_ISSET(static_cast<SOCKET>(tcp->client()), &readable)) {
            const long n = tcp->read(buffer, sizeof buffer);
            if (n < 0) session.line_idle();
            if (n > 0) session.receive({buffer, static_cast<std::size_t>(n)}, 0, *tcp);
        }
        if (FD_ISSET(static_cast<SOCKET>(tcp->listener()), &readable)) {
            std::string refusal;
            tcp->accept(refusal);
            if (!refusal.empty()) std::fprintf(stderr, "icrw-sim: %s\n", refusal.c_str());
        }
        if (FD_ISSET(inbox.wake, &readable)) {
            wake_socket_drain();
            EnterCriticalSection(&inbox.guard);
            const std::string bytes = std::move(inbox.bytes);
            inbox.bytes.clear();
            const bool stop = inbox.stop, input_ended = inbox.input_ended;
            LeaveCriticalSection(&inbox.guard);
            program->control_bytes(bytes.data(), bytes.size());
            std::fflush(stdout);
            // Wine ends a process whose other thread is still running by
            // killing it: the input thread, which ends at the end of its
            // input, is waited for; a Ctrl+C leaves it in its read.
            if (input_ended) {
                WaitForSingleObject(input_thread, INFINITE);
                return 0;
            }
            if (stop) ExitProcess(0);
        }
    }
}
