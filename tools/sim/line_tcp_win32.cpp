// The simulator's TCP line on Windows (see line_tcp.h), and the sleeps of
// the pacer: Winsock in place of the POSIX sockets, a millisecond timer
// period and a spin for the last stretch in place of clock_nanosleep.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "sim/line_tcp.h"

namespace sim {

namespace {

// Keeps one listening socket and at most one client for the simulated reader, and supplies the two
// waits used for pacing. A connection goes from listen() through accept() into client_, which
// read() and send_now() use until drop_client() resets it to kNone. Received counts and answers
// pass through pacer_, which handles their timing. Winsock must have been started with WSAStartup
// before listen() is called. Errors come from WSAGetLastError, which has to be read before another
// socket call can change it.
constexpr int kBacklog = 4;
// Sleep() wakes a tick late at worst (one millisecond once the timer
// period is set): the last stretch before a moment the host sees is spun.
constexpr auto kSpinMargin = std::chrono::milliseconds(2);

// INVALID_SOCKET has all bits set, so as a signed Handle it equals kNone, and the two types
// convert both ways without loss.
SOCKET socket_of(TcpServer::Handle h) { return static_cast<SOCKET>(h); }

std::string socket_error_text(int code) {
    char text[256] = "";
    // Without IGNORE_INSERTS, a system text holding a placeholder such as %1 would look for
    // arguments that are not passed.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0,
                   text, sizeof text, nullptr);
    std::string message = text;
    // System messages end in a full stop and a line break, which would split the sentence that
    // listen() and listen_on() build around them.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    // Covers a code the system has no text for, since the buffer then stays empty.
    if (message.empty()) message = "Winsock error " + std::to_string(code);
    return message;
}

bool set_nonblocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Needed when port 0 was asked for: the number the system chose is known only after bind. Gives 0
// if the query fails.
uint16_t bound_port(SOCKET s) {
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

std::string peer_name(const sockaddr_storage& peer) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET6) {
        auto in6 = *reinterpret_cast<const sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    auto in4 = *reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
}

// Tries each resolved address in turn and returns the first socket that is bound, listening and
// non-blocking. On INVALID_SOCKET, error holds the last reason recorded, and no socket is left
// open.
SOCKET listen_on(const ListenAddress& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = address.ipv6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        // On Windows getaddrinfo returns Winsock error codes, so the same text lookup serves.
        error = address.host + ": " + socket_error_text(rc);
        return INVALID_SOCKET;
    }
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        // Windows lets a second program bind a port in use unless the
        // first asks for it alone.
        const BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, kBacklog) != 0 ||
            !set_nonblocking(s)) {
            // Saved at once, because the formatting and closesocket below may overwrite the last
            // error.
            const int code = WSAGetLastError();
            error = socket_error_text(code);
            // With exclusive use in play, a port held by another program can be reported as access
            // denied as well as address in use.
            if (code == WSAEADDRINUSE || code == WSAEACCES)
                error += " (another program listens there: choose another port, or 0 for any free one)";
            closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    freeaddrinfo(found);
    return s;
}

}  // namespace

// Sleeps in whole milliseconds and measures again after each sleep. With 3.7 ms left it sleeps 3,
// then looks at the remainder; under 1 ms it calls Sleep(0) and returns, so it can come back
// slightly early.
void pacer_sleep_until(std::chrono::steady_clock::time_point when) {
    for (;;) {
        const auto left = when - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        if (left < std::chrono::milliseconds(1)) return;
    }
}

// Returns no earlier than when. For a moment 10 ms away it sleeps for about 8 and spins through
// the last 2, which also absorbs a sleep that ends early or a tick late.
void pacer_wait_until(std::chrono::steady_clock::time_point when) {
    if (when - std::chrono::steady_clock::now() > kSpinMargin) pacer_sleep_until(when - kSpinMargin);
    while (std::chrono::steady_clock::now() < when) {
    }
}

std::unique_ptr<TcpServer> TcpServer::listen(const ListenAddress& address, int32_t speed, std::string& error) {
    std::string why;
    const SOCKET s = listen_on(address, why);
    if (s == INVALID_SOCKET) {
        error = "cannot listen on " + listen_url(address, address.port).substr(6) + ": " + why;
        return nullptr;
    }
    return std::unique_ptr<TcpServer>(
        new TcpServer(static_cast<Handle>(s), listen_url(address, bound_port(s)), speed));
}

TcpServer::~TcpServer() {
    drop_client();
    closesocket(socket_of(listener_));
}

void TcpServer::accept(std::string& refusal) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SOCKET s = ::accept(socket_of(listener_), reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) return;
    // The extra connection is accepted first, since only then can it be closed and its address
    // named; the present client is not touched.
    if (client_ != kNone) {
        refusal = "refused a second client from " + peer_name(peer) +
                  ": one client at a time, and another is connected (close it first)";
        closesocket(s);
        return;
    }
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (!set_nonblocking(s)) {
        closesocket(s);
        return;
    }
    // Stored only once the socket is non-blocking, as read() relies on recv returning at once.
    client_ = static_cast<Handle>(s);
}

long TcpServer::read(uint8_t* buffer, std::size_t n) {
    if (client_ == kNone) return -1;
    const int r = recv(socket_of(client_), reinterpret_cast<char*>(buffer), static_cast<int>(n), 0);
    if (r > 0) {
        pacer_.received(static_cast<std::size_t>(r));
        return r;
    }
    // Nothing has arrived yet, which is not an error. Any other failure, and a result of 0 for a
    // closed connection, falls through to dropping the client; n must therefore be above 0.
    if (r < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    drop_client();
    return -1;
}

void TcpServer::send(std::span<const uint8_t> bytes) {
    pacer_.send(bytes, [this](std::span<const uint8_t> b) { send_now(b); });
}

// Sends from offset done until all is taken, the wait runs out or an error occurs; whatever
// remains is then dropped. client_ stays set even after an error, as read() does the dropping.
void TcpServer::send_now(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (client_ != kNone && done < bytes.size()) {
        const int w = ::send(socket_of(client_), reinterpret_cast<const char*>(bytes.data() + done),
                             static_cast<int>(bytes.size() - done), 0);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return;
        // Rebuilt on each pass because select overwrites the set. Its first argument is ignored on
        // Windows.
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(socket_of(client_), &writable);
        // Splits milliseconds into seconds and microseconds: 2500 would become 2 and 500000. Each
        // wait gets the full time again.
        timeval wait{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
        if (select(0, nullptr, &writable, nullptr, &wait) <= 0) return;
    }
}

// Resetting client_ lets accept() take the next client and keeps the destructor from closing the
// same socket twice.
void TcpServer::drop_client() {
    if (client_ == kNone) return;
    closesocket(socket_of(client_));
    client_ = kNone;
}

}  // namespace sim
