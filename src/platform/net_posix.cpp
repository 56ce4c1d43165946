// POSIX sockets behind the network lines (see socket.h).
//
// Every receive turns quick acknowledgement on again (TCP_QUICKACK, which
// the kernel drops by itself): a server that answers a purge and then the
// reader in two small segments, with Nagle's algorithm on (ser2net does),
// holds the second until the first is acknowledged, and a delayed
// acknowledgement would add 40 ms to every exchange.
//
// Sends use MSG_NOSIGNAL: a write to a connection the server has dropped
// must fail with EPIPE, not end the process with SIGPIPE. A name that does
// not resolve is recorded with getaddrinfo's own code (a negative EAI_
// value on glibc, distinct from every errno) and text.
#include "platform/deadline.h"
#include "platform/socket.h"
#include "platform/threads.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace icrw::net {

namespace {

// Keep-alive probes after 5 s of silence, every second, three times: a
// server that vanished without a word is noticed within about 8 s even
// while the library waits for nothing.
constexpr int kKeepAliveIdleS = 5;
constexpr int kKeepAliveIntervalS = 1;
constexpr int kKeepAliveCount = 3;

void record_resolver_error(int code, const char* device) {
    if (code == EAI_SYSTEM) {
        record_os_error(errno, device);
        return;
    }
    OsError& e = thread_state().os_error;
    e.code = code;
    std::snprintf(e.text, sizeof e.text, "%s", gai_strerror(code));
    std::snprintf(e.device, sizeof e.device, "%s", device);
}

void ask_quick_ack(int fd) {
#if defined(TCP_QUICKACK)
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

void set_options(int fd) {
    ask_quick_ack(fd);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
#endif
}

// One address: 0 and the connected descriptor in fd, or the error.
int connect_one(const addrinfo& a, const Deadline& deadline, int& fd) {
    fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) return errno;
    set_options(fd);
    if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
    int error = errno;
    while (error == EINPROGRESS || error == EINTR) {
        const int left = deadline.left_ms();
        if (left == 0) {
            error = ETIMEDOUT;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, left);
        if (ready < 0 && errno != EINTR) {
            error = errno;
            break;
        }
        if (ready <= 0) continue;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        break;
    }
    if (error != 0) {
        ::close(fd);
        fd = -1;
    }
    return error;
}

}  // namespace

Socket connect_to(const std::string& host, uint16_t port, int timeout_ms, const char* device) {
    const Deadline deadline(timeout_ms);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        record_resolver_error(resolved, device);
        return kNoSocket;
    }
    int error = ETIMEDOUT;
    int fd = -1;
    for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        if (deadline.left_ms() == 0) break;
        error = connect_one(*a, deadline, fd);
    }
    freeaddrinfo(found);
    if (fd < 0) {
        record_os_error(error, device);
        return kNoSocket;
    }
    return fd;
}

Transfer send_some(Socket socket, const uint8_t* data, std::size_t n, const char* device) {
    const ssize_t sent = ::send(static_cast<int>(socket), data, n, MSG_NOSIGNAL);
    if (sent >= 0) return {static_cast<std::size_t>(sent), false};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    record_os_error(errno, device);
    return {0, true};
}

Transfer receive_some(Socket socket, uint8_t* buffer, std::size_t size, const char* device) {
    const ssize_t got = ::recv(static_cast<int>(socket), buffer, size, 0);
    if (got > 0) {
        ask_quick_ack(static_cast<int>(socket));
        return {static_cast<std::size_t>(got), false};
    }
    if (got == 0) {
        // The server closed the connection.
        record_os_error(ECONNRESET, device);
        return {0, true};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    record_os_error(errno, device);
    return {0, true};
}

Ready wait_ready(Socket socket, bool for_writing, int timeout_ms, const char* device) {
    if (timeout_ms <= 0) return Ready::timed_out;
    pollfd p{static_cast<int>(socket), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready == 0) return Ready::timed_out;
    if (ready < 0) {
        if (errno == EINTR) return Ready::yes;
        record_os_error(errno, device);
        return Ready::failed;
    }
    // An error or hang-up shows in the next send or receive, with its code.
    return Ready::yes;
}

void close_socket(Socket socket) {
    if (socket != kNoSocket) ::close(static_cast<int>(socket));
}

int32_t failure_code(Failure failure) {
    switch (failure) {
        case Failure::timed_out: return ETIMEDOUT;
        case Failure::not_rfc2217: return EPROTONOSUPPORT;
        case Failure::refused: return EINVAL;
        case Failure::unsupported: return EOPNOTSUPP;
        case Failure::bad_url: return EINVAL;
        case Failure::unanswered: return EPROTO;
    }
    return EIO;
}

bool is_turned_away(int32_t code) { return code == ECONNREFUSED || code == ECONNRESET || code == EPIPE; }

}  // namespace icrw::net
