// The simulator's TCP line (icrw-sim --listen): the reader served on a
// socket, one client at a time, for hosts that reach it as tcp://HOST:PORT
// (a Windows program under test, a device server's place on the network).
//
// A second client is refused at once (accepted and closed), so that two
// programs never share one reader unnoticed; a client that leaves takes
// nothing with it: the reader and the card stay as they were for the next.
// A socket shows no line speed: the host's end counts as being at the
// reader's speed, and a line-speed request changes the pacing only.
// Implemented per platform (line_tcp_posix.cpp, line_tcp_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/listen_address.h"
#include "sim/pacer.h"
#include "sim/session.h"

namespace sim {

class TcpServer final : public Line {
public:
    using Handle = std::intptr_t;  // a descriptor or a SOCKET
    static constexpr Handle kNone = -1;

    // Listens on address; nullptr with a message in error when it cannot
    // (a busy address, a host that is not this machine's).
    static std::unique_ptr<TcpServer> listen(const ListenAddress& address, int32_t speed, std::string& error);
    ~TcpServer() override;
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // tcp://HOST:PORT with the port actually bound.
    const std::string& url() const { return url_; }
    Handle listener() const { return listener_; }
    Handle client() const { return client_; }

    // Takes a connection that is waiting: it becomes the client when none
    // is connected; otherwise it is refused, and the line to say on the
    // simulator's error output is in refusal.
    void accept(std::string& refusal);
    // Up to n bytes from the client; 0 when none have arrived, -1 when the
    // client has gone (the connection is then closed).
    long read(uint8_t* buffer, std::size_t n);

    void set_pacing(bool bytes, std::chrono::microseconds latency) { pacer_.set(bytes, latency); }
    void send(std::span<const uint8_t> bytes) override;
    void set_speed(int32_t bits_per_second) override { pacer_.set_speed(bits_per_second); }

private:
    TcpServer(Handle listener, std::string url, int32_t speed)
        : listener_(listener), url_(std::move(url)), pacer_(speed) {}
    void send_now(std::span<const uint8_t> bytes);
    void drop_client();

    Handle listener_;
    Handle client_ = kNone;
    std::string url_;
    Pacer pacer_;
};

}  // namespace sim
