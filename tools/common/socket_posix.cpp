// TCP connections on POSIX systems (see socket.h).
#include "common/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace icrw::tool {

namespace {

// Linux marks the socket close-on-exec as it makes it; other systems after.
#if defined(SOCK_CLOEXEC)
constexpr int kSocketFlags = SOCK_CLOEXEC;
#else
constexpr int kSocketFlags = 0;
#endif
// A peer gone mid-send must fail the send, not raise SIGPIPE: Linux says
// so per send, macOS and the BSDs per socket (SO_NOSIGPIPE).
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void set_socket_options(int fd) {
    const int one = 1;
    // Each APDU is one small message: send it at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#if defined(SO_NOSIGPIPE)
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
#if !defined(SOCK_CLOEXEC)
    fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
}

}  // namespace

Socket tcp_connect(const std::string& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return kNoSocket;
    }
    Socket result = kNoSocket;
    error = "no address";
    for (addrinfo* a = found; a != nullptr && result == kNoSocket; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | kSocketFlags, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = fd;
            break;
        }
        error = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    if (result != kNoSocket) set_socket_options(static_cast<int>(result));
    return result;
}

void tcp_close(Socket s) {
    if (s != kNoSocket) close(static_cast<int>(s));
}

bool tcp_send_all(Socket s, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(static_cast<int>(s), bytes.data(), bytes.size(), kSendFlags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool tcp_receive_exact(Socket s, std::span<uint8_t> bytes) {
    while (!bytes.empty()) {
#if defined(TCP_QUICKACK)
        // The kernel clears it again by itself, so it is set each time.
        const int one = 1;
        setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
        const ssize_t n = recv(static_cast<int>(s), bytes.data(), bytes.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

int tcp_wait_readable(std::span<const Socket> sockets, int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<int> index;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i] == kNoSocket) continue;
        fds.push_back({static_cast<int>(sockets[i]), POLLIN, 0});
        index.push_back(static_cast<int>(i));
    }
    if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return -1;
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return -1;
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) return index[i];
    return -1;
}

}  // namespace icrw::tool
