// The simulator's TCP line on POSIX (see line_tcp.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/line_tcp.h"

namespace sim {

namespace {

// Serves the simulated reader over a stream socket: listen() opens the listener, accept() fills
// the single client slot, read() takes the client's bytes and send() returns the answers. The
// shared state is client_, where kNone means the slot is free; accept() sets it and drop_client()
// clears it. Received byte counts and outgoing answers both go through pacer_. The sockets are
// non-blocking, so accept() and read() return at once to the event loop when nothing is waiting.
constexpr int kBacklog = 4;

// Adds O_NONBLOCK to the flags already set, and close-on-exec so that an exec does not pass the
// socket on. On false the caller still owns fd and must close it.
bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Asks the socket itself, because for a requested port of 0 the system picks one and the URL must
// name it. 0 here means the query failed.
uint16_t bound_port(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

std::string peer_name(const sockaddr_storage& peer) {
    // The question mark stays if inet_ntop cannot write the address.
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        // Brackets keep the colons of the address apart from the one before the port, as in
        // [::1]:50000.
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    port = ntohs(in4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

// A listening socket on the first address the host resolves to that takes
// one, or -1 with the last reason.
int listen_on(const ListenAddress& address, std::string& error) {
    addrinfo hints{};
    // A host given without brackets may be a name or an IPv4 address, so either family may come
    // back.
    hints.ai_family = address.ipv6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = address.host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // A non-negative fd after the body means that bind, listen and set_nonblocking all worked, and
    // ends the loop. A failed address puts -1 back, so the next one is tried.
    for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        // A restarted simulator takes its port back at once, though the
        // last connection's TIME_WAIT still names it; a live listener still
        // keeps it busy.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0 || !set_nonblocking(fd)) {
            error = std::strerror(errno);
            if (errno == EADDRINUSE) error += " (another program listens there: choose another port, or 0 for any free one)";
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

std::unique_ptr<TcpServer> TcpServer::listen(const ListenAddress& address, int32_t speed, std::string& error) {
    // Kept apart from error, so that a first address that fails leaves no message there when a
    // later one works.
    std::string why;
    const int fd = listen_on(address, why);
    if (fd < 0) {
        error = "cannot listen on " + listen_url(address, address.port).substr(6) + ": " + why;
        return nullptr;
    }
    return std::unique_ptr<TcpServer>(new TcpServer(fd, listen_url(address, bound_port(fd)), speed));
}

TcpServer::~TcpServer() {
    drop_client();
    close(static_cast<int>(listener_));
}

void TcpServer::accept(std::string& refusal) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept(static_cast<int>(listener_), reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) return;
    // A connection must be taken to be refused: left in the queue, it would keep the listener
    // readable and wake the event loop again and again.
    if (client_ != kNone) {
        refusal = "refused a second client from " + peer_name(peer) +
                  ": one client at a time, and another is connected (close it first)";
        close(fd);
        return;
    }
    // Each answer byte leaves when its wire time is up: Nagle's wait for
    // an acknowledgement would hold them back.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!set_nonblocking(fd)) {
        close(fd);
        return;
    }
    // Set last, so that client_ never names a socket that could still block.
    client_ = fd;
}

// n must be above 0, because a recv result of 0 is taken to mean that the client has closed the
// connection.
long TcpServer::read(uint8_t* buffer, std::size_t n) {
    if (client_ == kNone) return -1;
    for (;;) {
        const ssize_t r = recv(static_cast<int>(client_), buffer, n, 0);
        if (r > 0) {
            pacer_.received(static_cast<std::size_t>(r));
            return static_cast<long>(r);
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        drop_client();
        return -1;
    }
}

void TcpServer::send(std::span<const uint8_t> bytes) {
    pacer_.send(bytes, [this](std::span<const uint8_t> b) { send_now(b); });
}

// A client that stops reading must not stall the reader: what the socket
// does not take within kSendTimeoutMs is dropped, as a real line would
// lose it.
void TcpServer::send_now(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (client_ != kNone && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE. A
        // partial write only moves done: if 6 of 10 bytes are taken, the next pass offers the 4
        // from offset 6.
        const ssize_t w = ::send(static_cast<int>(client_), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // The rest of the answer is given up, but client_ stays set: dropping is left to read(),
        // whose -1 makes the event loop discard a half frame.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd p{static_cast<int>(client_), POLLOUT, 0};
        // The limit starts anew with each wait, so a slow client that keeps taking bytes is not
        // cut off.
        if (poll(&p, 1, kSendTimeoutMs) <= 0) return;
    }
}

// Clearing client_ frees the slot and makes a second call do nothing; a stale descriptor number
// could by then belong to another file.
void TcpServer::drop_client() {
    if (client_ == kNone) return;
    close(static_cast<int>(client_));
    client_ = kNone;
}

}  // namespace sim
