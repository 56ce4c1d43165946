// Winsock behind the network lines (see socket.h).
//
// Every connection brackets its own WSAStartup and WSACleanup, which
// Winsock counts, so that the DLL holds Winsock only while a network line
// is open and an unload leaves nothing behind.
//
// Each segment is acknowledged at once (SIO_TCP_SET_ACK_FREQUENCY 1, where
// the system has it): a server that answers a purge and then the reader in
// two small segments, with Nagle's algorithm on (ser2net does), holds the
// second until the first is acknowledged, and Windows delays an
// acknowledgement by up to 200 ms. Waits are select() calls on
// the one socket: a connect that fails shows in the exception set.
#include "platform/deadline.h"
#include "platform/socket.h"
#include "platform/threads.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <string>

namespace icrw::net {

namespace {

// Keep-alive probes after 5 s of silence, every second: a server that
// vanished without a word is noticed within seconds even while the library
// waits for nothing.
constexpr ULONG kKeepAliveIdleMs = 5000;
constexpr ULONG kKeepAliveIntervalMs = 1000;

void set_options(SOCKET s) {
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    tcp_keepalive values{1, kKeepAliveIdleMs, kKeepAliveIntervalMs};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
#if defined(SIO_TCP_SET_ACK_FREQUENCY)
    ULONG every_segment = 1;
    WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every_segment, sizeof every_segment, nullptr, 0, &returned, nullptr,
             nullptr);
#endif
}

timeval timeval_of(int ms) {
    timeval t{};
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return t;
}

// One address: 0 and the connected socket in s, or the error.
int connect_one(const addrinfo& a, const Deadline& deadline, SOCKET& s) {
    s = socket(a.ai_family, a.ai_socktype, a.ai_protocol);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    u_long non_blocking = 1;
    int error = 0;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        error = WSAGetLastError();
    } else {
        set_options(s);
        if (connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) error = WSAGetLastError();
    }
    if (error == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval t = timeval_of(deadline.left_ms());
        const int ready = select(0, nullptr, &writable, &failed, &t);
        if (ready == 0) {
            error = WSAETIMEDOUT;
        } else if (ready < 0) {
            error = WSAGetLastError();
        } else if (FD_ISSET(s, &failed)) {
            int code = 0;
            int size = sizeof code;
            error = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) == 0 && code != 0
                        ? code
                        : WSAECONNREFUSED;
        } else {
            error = 0;
        }
    }
    if (error != 0) {
        closesocket(s);
        s = INVALID_SOCKET;
    }
    return error;
}

}  // namespace

Socket connect_to(const std::string& host, uint16_t port, int timeout_ms, const char* device) {
    const Deadline deadline(timeout_ms);
    WSADATA data{};
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        record_os_error(started, device);
        return kNoSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        record_os_error(resolved, device);
        WSACleanup();
        return kNoSocket;
    }
    int error = WSAETIMEDOUT;
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        if (deadline.left_ms() == 0) break;
        error = connect_one(*a, deadline, s);
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) {
        record_os_error(error, device);
        WSACleanup();
        return kNoSocket;
    }
    return static_cast<Socket>(s);
}

Transfer send_some(Socket socket, const uint8_t* data, std::size_t n, const char* device) {
    const int sent = ::send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
    if (sent >= 0) return {static_cast<std::size_t>(sent), false};
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return {};
    record_os_error(error, device);
    return {0, true};
}

Transfer receive_some(Socket socket, uint8_t* buffer, std::size_t size, const char* device) {
    const int got = ::recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(buffer), static_cast<int>(size), 0);
    if (got > 0) return {static_cast<std::size_t>(got), false};
    if (got == 0) {
        // The server closed the connection.
        record_os_error(WSAECONNRESET, device);
        return {0, true};
    }
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return {};
    record_os_error(error, device);
    return {0, true};
}

Ready wait_ready(Socket socket, bool for_writing, int timeout_ms, const char* device) {
    if (timeout_ms <= 0) return Ready::timed_out;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(socket), &set);
    timeval t = timeval_of(timeout_ms);
    const int ready = for_writing ? select(0, nullptr, &set, nullptr, &t) : select(0, &set, nullptr, nullptr, &t);
    if (ready == 0) return Ready::timed_out;
    if (ready < 0) {
        record_os_error(WSAGetLastError(), device);
        return Ready::failed;
    }
    return Ready::yes;
}

void close_socket(Socket socket) {
    if (socket == kNoSocket) return;
    closesocket(static_cast<SOCKET>(socket));
    WSACleanup();
}

int32_t failure_code(Failure failure) {
    switch (failure) {
        case Failure::timed_out: return WSAETIMEDOUT;
        case Failure::not_rfc2217: return WSAEPROTONOSUPPORT;
        case Failure::refused: return WSAEINVAL;
        case Failure::unsupported: return WSAEOPNOTSUPP;
        case Failure::bad_url: return WSAEINVAL;
        case Failure::unanswered: return ERROR_BAD_NET_RESP;
    }
    return WSAECONNABORTED;
}

bool is_turned_away(int32_t code) {
    return code == WSAECONNREFUSED || code == WSAECONNRESET || code == WSAECONNABORTED;
}

}  // namespace icrw::net
