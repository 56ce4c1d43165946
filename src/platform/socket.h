// TCP connections as the network lines need them, over POSIX sockets
// (net_posix.cpp) or Winsock (net_win32.cpp): the only files that include
// a socket header.
//
// A socket here is always non-blocking: every wait is wait_ready's, for
// the time a deadline leaves. Failures record the system's error for
// icrw_last_os_error under the device name the caller gives (the URL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace icrw::net {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Connects to host (a name or a numeric address) and port, trying each of
// the host's addresses in turn until timeout_ms has passed; the socket has
// TCP_NODELAY and keep-alive. kNoSocket after a failure, recorded.
Socket connect_to(const std::string& host, uint16_t port, int timeout_ms, const char* device);

// What a send or a receive did.
struct Transfer {
    std::size_t bytes = 0;  // moved; 0 when the socket would block
    bool failed = false;    // the connection failed or ended (recorded)
};
Transfer send_some(Socket socket, const uint8_t* data, std::size_t n, const char* device);
Transfer receive_some(Socket socket, uint8_t* buffer, std::size_t size, const char* device);

enum class Ready { yes, timed_out, failed };
// Waits until the socket can be read (or written) or timeout_ms passes. A
// signal may end the wait early with yes: the caller's next step finds
// nothing to do and waits again.
Ready wait_ready(Socket socket, bool for_writing, int timeout_ms, const char* device);

void close_socket(Socket socket);

// The system's codes for the failures the network port finds itself.
enum class Failure {
    timed_out,    // a deadline passed
    not_rfc2217,  // the server refused COM-PORT-OPTION
    refused,      // the server did not take the line settings asked for
    unsupported,  // a raw TCP line has no line settings to change
    unanswered,   // the server did not answer a command it owed an answer
    bad_url,      // a URL that names no server
};
int32_t failure_code(Failure failure);

// Whether a recorded code says the server turned the connection away
// (refused it, or reset or ended it): what a device server does for a
// moment while it closes the device for the client before.
bool is_turned_away(int32_t code);

}  // namespace icrw::net
