// TCP connections on Windows, through Winsock (see socket.h). Windows has
// no TCP_QUICKACK; its nearest, SIO_TCP_SET_ACK_FREQUENCY (Windows 10 and
// later), is asked to acknowledge every segment at once, so that a peer
// that sends a message in two segments is not held for the delayed-
// acknowledgement timer. Where it is refused (older Windows, Wine) the
// connection works as before, with that wait (docs/pcsc.md).
#include "common/socket.h"

#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <chrono>
#include <thread>
#include <vector>

namespace icrw::tool {

namespace {

// Winsock is started once, on the first connection, and left running.
bool winsock_started() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string winsock_error(int code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0,
                   text, sizeof text, nullptr);
    std::string words(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) words.pop_back();
    return words.empty() ? "Winsock error " + std::to_string(code) : words;
}

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

#if !defined(SIO_TCP_SET_ACK_FREQUENCY)
#define SIO_TCP_SET_ACK_FREQUENCY _WSAIOW(IOC_VENDOR, 23)
#endif

// One acknowledgement per segment received; best effort.
void acknowledge_at_once(SOCKET s) {
    unsigned char every_segment = 1;
    DWORD returned = 0;
    WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every_segment, sizeof every_segment, nullptr, 0, &returned, nullptr,
             nullptr);
}

}  // namespace

Socket tcp_connect(const std::string& host, uint16_t port, std::string& error) {
    if (!winsock_started()) {
        error = "Winsock did not start";
        return kNoSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = winsock_error(rc);
        return kNoSocket;
    }
    Socket result = kNoSocket;
    error = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            result = static_cast<Socket>(s);
            break;
        }
        error = winsock_error(WSAGetLastError());
        closesocket(s);
    }
    freeaddrinfo(found);
    if (result != kNoSocket) {
        const BOOL one = TRUE;
        setsockopt(raw(result), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        acknowledge_at_once(raw(result));
    }
    return result;
}

void tcp_close(Socket s) {
    if (s != kNoSocket) closesocket(raw(s));
}

bool tcp_send_all(Socket s, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const int n = send(raw(s), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool tcp_receive_exact(Socket s, std::span<uint8_t> bytes) {
    while (!bytes.empty()) {
        const int n = recv(raw(s), reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

int tcp_wait_readable(std::span<const Socket> sockets, int timeout_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    bool any = false;
    for (const Socket s : sockets)
        if (s != kNoSocket) {
            FD_SET(raw(s), &readable);
            any = true;
        }
    if (!any) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return -1;
    }
    timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return -1;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i] != kNoSocket && FD_ISSET(raw(sockets[i]), &readable)) return static_cast<int>(i);
    return -1;
}

}  // namespace icrw::tool
