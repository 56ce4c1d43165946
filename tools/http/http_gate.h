// An HTTP server with a gate in front of the request parser: the
// workbench (tools/ui) and the station agent (tools/serve) both stand on it.
//
// cpp-httplib gives each accepted connection a pool thread, which then
// waits for the request as long as bytes keep coming, and reads a request
// line of any length into memory before its own caps apply: a few clients
// sending a byte now and then stall every request, one long line costs as
// much memory as it is long. So the accepted connections go first to one
// gate thread, which waits for all of them at once and reads each one's
// headers into a buffer of its own: up to kHeaderBytes, within
// kHeaderTime, and then the body its Content-Length announces: up to
// kBodyBytes, within kBodyTime of the headers' end. Only a connection
// whose request has arrived whole is given to a worker, which parses it
// from the buffer without waiting for the client and hands the connection
// back to the gate for the next: a slow client holds a place in the gate,
// never a worker. Headers too long or too slow are answered 431 or 408,
// a body too long 413, too slow 408, and a chunked one (whose length
// nobody announces) 411, and the connection closed; when kMaxWaiting
// connections are waiting the one waiting longest is closed, and when
// kMaxQueued complete requests wait for a worker a new one is answered 503.
// Buffers are wiped before they are freed: a body can hold a typed key.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace icrw::http {

struct GateLimits {
    std::size_t header_bytes = 8 * 1024;
    std::chrono::milliseconds header_time{3000};
    std::size_t body_bytes = 64 * 1024;
    std::chrono::milliseconds body_time{5000};
    std::size_t max_waiting = 64;   // connections waiting for their headers
    std::size_t max_queued = 64;    // complete requests waiting for a worker
    std::size_t workers = 8;
    std::size_t keep_alive_requests = 100;
    // The program named at the start of the gate's log lines.
    const char* log_name = "icrw ui";
};

class GatedServer : public httplib::Server {
public:
    explicit GatedServer(GateLimits limits = {});
    ~GatedServer() override;
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    // Closes every connection and ends the gate and the workers; call
    // after stop().
    void close_gate();

private:
    struct Connection {
        int fd = -1;
        std::string buffer;   // bytes read and not yet parsed
        std::chrono::steady_clock::time_point deadline;
        std::size_t requests = 0;
        // The bytes of the whole request (headers and body) once its
        // headers are in; 0 before.
        std::size_t request_bytes = 0;
    };
    // What a connection's buffer comes to: still waiting, handed to a
    // worker, or answered and closed.
    enum class Held { waiting, handed_on, closed };

    // Called by the accept loop (through the inline task queue) for each
    // accepted socket: it only enters the gate.
    bool process_and_close_socket(socket_t sock) override;

    void admit(Connection c);
    void run_gate();
    void run_worker();
    void serve_one(Connection c);
    // Reads what has arrived; false when the connection is done with.
    bool read_waiting(Connection& c);
    Held settle(Connection& c);
    // Sets request_bytes from the headers (head bytes long); false when
    // the request was answered and closed instead.
    bool expect_body(Connection& c, std::size_t head);
    void dispatch(Connection c);

    GateLimits limits_;
    int wake_[2] = {-1, -1};   // a pipe that wakes the gate

    std::mutex mutex_;
    std::deque<Connection> inbox_;   // admitted, not yet seen by the gate
    std::deque<Connection> queued_;  // complete headers, for a worker
    std::condition_variable work_;
    bool closing_ = false;

    std::thread gate_;
    std::vector<std::thread> workers_;
};

}  // namespace icrw::http
