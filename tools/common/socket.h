// TCP connections of the tool to a service on the network: `icrw vpcd`'s
// to vsmartcard's virtual reader. socket_posix.cpp and socket_win32.cpp
// (Winsock) are the only sources that make the calls; the build takes
// the one of its platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace icrw::tool {

// A connected socket, or kNoSocket.
using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// Connects to host (a name or an address) at port, within the system's
// own time for a refused or unreachable port; kNoSocket with the system's
// words in `error` when it cannot.
Socket tcp_connect(const std::string& host, uint16_t port, std::string& error);
void tcp_close(Socket s);
// Sends every byte; false when the connection failed.
bool tcp_send_all(Socket s, std::span<const uint8_t> bytes);
// Receives exactly bytes.size() bytes; false at the peer's close or a
// failure. Where the system has TCP_QUICKACK (Linux) it is set before
// each receive, so that a peer that sends a message in two segments is
// acknowledged at once instead of after the delayed-acknowledgement
// timer; elsewhere the receive is a plain one.
bool tcp_receive_exact(Socket s, std::span<uint8_t> bytes);
// Waits at most timeout_ms for one of the sockets to have data or be
// closed by its peer: its index, or -1 when none did. kNoSocket entries
// are skipped; with none to wait on it sleeps for the time.
int tcp_wait_readable(std::span<const Socket> sockets, int timeout_ms);

}  // namespace icrw::tool
