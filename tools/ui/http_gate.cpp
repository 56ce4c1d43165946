// The gate in front of the workbench's request parser (see http_gate.h).
#include "ui/http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace icrw::ui {

namespace {

using Clock = std::chrono::steady_clock;

// Collects request headers for many sockets in one thread and lets a fixed set of workers serve
// the complete ones. A socket passes from process_and_close_socket through admit into inbox_, then
// into run_gate's own list, and through dispatch into queued_, where a worker takes it; serve_one
// closes it or admits it again. mutex_ guards both queues and closing_, the wake_ pipe interrupts
// the gate's poll, and work_ wakes the workers. A socket has one holder at a time, and whoever
// holds it must pass it on or close it.
constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr std::size_t kReadChunk = 4096;
constexpr auto kWriteTime = std::chrono::seconds(5);

// The accept loop hands each socket to process_and_close_socket through
// the task queue; run inline, that only puts it into the gate.
class InlineQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// A deadline already past gives 0, so poll only looks and returns. A negative number would make it
// wait without limit.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// The time left is worked out again on each retry, so signals do not lengthen the wait. A hang-up
// or socket error also counts as ready; the recv or send that follows reports it.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void close_connection(int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// A short answer from the gate itself, which parses nothing, and the end
// of the connection. The log line names the status and why, as the
// server's own lines do.
void answer_and_close(int fd, int status, const char* reason, const char* message) {
    // The message goes into the JSON unescaped, so it must hold no double quote or backslash; the
    // callers pass fixed texts.
    const std::string body = std::string("{\"ok\":false,\"message\":\"") + message + "\"}";
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Best effort: a client that sends and never reads gets no answer.
    (void)send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    std::fprintf(stderr, "icrw ui: - (%s) %d\n", message, status);
    close_connection(fd);
}

// One request's reading: the headers the gate collected, then the socket,
// for at most the body's bytes and within the body's time; writes wait at
// most kWriteTime each.
class GateStream : public httplib::Stream {
public:
    GateStream(int fd, std::string buffer, std::size_t budget, Clock::time_point read_deadline)
        : fd_(fd), buffer_(std::move(buffer)), budget_(budget), read_deadline_(read_deadline) {}

    bool is_readable() const override { return pos_ < buffer_.size() || wait_for(fd_, POLLIN, read_deadline_); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, Clock::now() + kWriteTime); }

    // Buffered bytes are used up before the socket is touched, and one call does not mix the two.
    // Only bytes from the socket count against budget_, so body bytes that came along with the
    // headers are not charged.
    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < buffer_.size()) {
            const std::size_t n = std::min(size, buffer_.size() - pos_);
            std::copy_n(buffer_.data() + pos_, n, ptr);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (budget_ == 0 || !wait_for(fd_, POLLIN, read_deadline_)) return -1;
        // With 100 bytes of budget left and room for 4096, at most 100 are asked for. MSG_DONTWAIT
        // keeps a false readiness report from blocking past the deadline.
        const ssize_t r = recv(fd_, ptr, std::min(size, budget_), MSG_DONTWAIT);
        if (r > 0) budget_ -= static_cast<std::size_t>(r);
        return r;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
        // would end the process.
        return send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
    socket_t socket() const override { return fd_; }

    // What the parser did not read: the start of a next request.
    std::string leftover() const { return buffer_.substr(pos_); }

private:
    // On failure, or for an address that is not IPv4, ip and port keep the caller's values.
    void address_of(bool remote, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        auto* a = reinterpret_cast<sockaddr*>(&addr);
        if ((remote ? getpeername(fd_, a, &len) : getsockname(fd_, a, &len)) != 0 || addr.ss_family != AF_INET)
            return;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(in->sin_port);
    }

    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t budget_;
    // Set once for the request, so all its reads share this time and a trickle of bytes does not
    // extend it.
    Clock::time_point read_deadline_;
};

}  // namespace

GatedServer::GatedServer(GateLimits limits) : limits_(limits) {
    new_task_queue = [] { return new InlineQueue; };
    // Non-blocking at both ends: the gate's drain loop must stop at an empty pipe, and a writer
    // must not hang on a full one, which wakes the gate anyway.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("the server's gate cannot start");
    gate_ = std::thread([this] { run_gate(); });
    for (std::size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { run_worker(); });
}

GatedServer::~GatedServer() {
    close_gate();
    // The pipe is closed only after close_gate has joined the threads that poll and write it.
    close(wake_[0]);
    close(wake_[1]);
}

void GatedServer::close_gate() {
    {
        const std::lock_guard lock(mutex_);
        // A second call, such as the destructor's after an explicit one, finds the gate already
        // joined and has nothing to do.
        if (closing_ && !gate_.joinable()) return;
        closing_ = true;
    }
    work_.notify_all();
    (void)::write(wake_[1], "x", 1);
    if (gate_.joinable()) gate_.join();
    for (std::thread& w : workers_)
        if (w.joinable()) w.join();
    const std::lock_guard lock(mutex_);
    // Workers leave as soon as closing_ is set, even with requests queued, so those sockets are
    // closed here.
    for (Connection& c : inbox_) close_connection(c.fd);
    for (Connection& c : queued_) close_connection(c.fd);
    inbox_.clear();
    queued_.clear();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    Connection c;
    c.fd = sock;
    admit(std::move(c));
    return true;
}

void GatedServer::admit(Connection c) {
    // Each admission starts a new header_time, so this also limits how long a kept-alive
    // connection may sit idle.
    c.deadline = Clock::now() + limits_.header_time;
    {
        const std::lock_guard lock(mutex_);
        if (!closing_) {
            inbox_.push_back(std::move(c));
            // Moving a Connection leaves the number in fd, so -1 marks it as handed over;
            // otherwise the check below would close a socket the gate now holds.
            c.fd = -1;
        }
    }
    if (c.fd >= 0) close_connection(c.fd);
    (void)::write(wake_[1], "x", 1);
}

// True means the socket is drained and stays with the gate. After false it has been closed or
// dispatched, and the caller must drop its entry.
bool GatedServer::read_waiting(Connection& c) {
    for (;;) {
        // One byte over the limit tells a long header from one that fits.
        const std::size_t room = limits_.header_bytes + 1 - c.buffer.size();
        char chunk[kReadChunk];
        const ssize_t r = recv(c.fd, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (r <= 0) {
            close_connection(c.fd);
            return false;
        }
        c.buffer.append(chunk, static_cast<std::size_t>(r));
        // The whole buffer is searched because the end mark can be split across two reads.
        const std::size_t end = c.buffer.find(kHeaderEnd);
        // end + 4 counts the blank line too: a mark at 8188 makes 8192 bytes and fits, one at 8189
        // makes 8193 and is answered 431.
        if (end != std::string::npos && end + 4 <= limits_.header_bytes) {
            dispatch(std::move(c));
            return false;
        }
        if (c.buffer.size() > limits_.header_bytes) {
            answer_and_close(c.fd, 431, "Request Header Fields Too Large", "the request's headers are over 8 KiB");
            return false;
        }
    }
}

void GatedServer::run_gate() {
    // Touched by the gate thread alone, so it needs no lock.
    std::vector<Connection> waiting;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (closing_) break;
            for (Connection& c : inbox_) waiting.push_back(std::move(c));
            inbox_.clear();
        }
        // Too many waiting: the ones that have waited longest go.
        std::sort(waiting.begin(), waiting.end(),
                  [](const Connection& a, const Connection& b) { return a.deadline < b.deadline; });
        // header_time is the same for all, so the earliest deadline is the longest wait. With 66
        // waiting and a limit of 64, the first two are closed.
        while (waiting.size() > limits_.max_waiting) {
            close_connection(waiting.front().fd);
            waiting.erase(waiting.begin());
        }
        // A pipelined request may be whole already.
        std::vector<Connection> still;
        for (Connection& c : waiting) {
            // poll reports only new bytes on the socket, so a request already complete in the
            // buffer would otherwise sit until its deadline.
            if (c.buffer.find(kHeaderEnd) != std::string::npos) {
                dispatch(std::move(c));
                continue;
            }
            still.push_back(std::move(c));
        }
        waiting = std::move(still);

        // Entry 0 is the wake pipe and entry i + 1 belongs to waiting[i], so waiting must keep its
        // order until the results are read.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        Clock::time_point next = Clock::now() + std::chrono::seconds(60);
        for (const Connection& c : waiting) {
            fds.push_back({c.fd, POLLIN, 0});
            next = std::min(next, c.deadline);
        }
        const int r = poll(fds.data(), fds.size(), remaining_ms(next));
        if (r < 0 && errno != EINTR) break;
        // admit fills inbox_ before it writes the byte, so draining several wake-ups at once loses
        // no connection: the next pass takes them all.
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        const Clock::time_point now = Clock::now();
        still.clear();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Connection& c = waiting[i];
            if (fds[i + 1].revents != 0 && !read_waiting(c)) continue;
            // Arriving bytes do not move the deadline, so a client sending one at a time is still
            // cut off.
            if (c.deadline <= now) {
                // A kept-alive connection with no new request simply ends.
                if (c.buffer.empty())
                    close_connection(c.fd);
                else
                    answer_and_close(c.fd, 408, "Request Timeout", "the request's headers came too slowly");
                continue;
            }
            still.push_back(std::move(c));
        }
        waiting = std::move(still);
    }
    for (Connection& c : waiting) close_connection(c.fd);
}

void GatedServer::dispatch(Connection c) {
    {
        // The connection is moved only when accepted. On refusal c still holds the socket, and the
        // answer is sent after the lock is released.
        const std::lock_guard lock(mutex_);
        if (!closing_ && queued_.size() < limits_.max_queued) {
            queued_.push_back(std::move(c));
            work_.notify_one();
            return;
        }
    }
    answer_and_close(c.fd, 503, "Service Unavailable", "too many requests at once: try again");
}

void GatedServer::run_worker() {
    for (;;) {
        Connection c;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return closing_ || !queued_.empty(); });
            if (closing_) return;
            c = std::move(queued_.front());
            queued_.pop_front();
        }
        // Runs without the lock, so a slow request does not keep the gate or other workers from
        // the queues.
        serve_one(std::move(c));
    }
}

void GatedServer::serve_one(Connection c) {
    // The body's time starts when a worker takes the request, so waiting in queued_ does not use
    // it up.
    GateStream stream(c.fd, std::move(c.buffer), limits_.body_bytes, Clock::now() + limits_.body_time);
    ++c.requests;
    bool closed = false;
    // The count travels with the connection through admit. With a limit of 100, the hundredth
    // request is served as the last and the socket is then closed.
    const bool last = c.requests >= limits_.keep_alive_requests;
    const bool ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed || last) {
        close_connection(c.fd);
        return;
    }
    // Bytes of a following request go back with the connection; dropping them would lose what the
    // client has already sent.
    c.buffer = stream.leftover();
    admit(std::move(c));
}

}  // namespace icrw::ui
