// TCP connections on POSIX systems (see socket.h).
#include "common/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace icrw::tool {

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
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = fd;
            break;
        }
        error = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(found);
    if (result != kNoSocket) {
        // Each APDU is one small message: send it at once.
        const int one = 1;
        setsockopt(static_cast<int>(result), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return result;
}

void tcp_close(Socket s) {
    if (s != kNoSocket) close(static_cast<int>(s));
}

bool tcp_send_all(Socket s, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(static_cast<int>(s), bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
