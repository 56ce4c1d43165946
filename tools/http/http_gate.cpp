// The gate in front of an HTTP server's request parser (see http_gate.h).
#include "http/http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

namespace icrw::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHeaderEnd = "\r\n\r\n";
constexpr std::size_t kReadChunk = 4096;
constexpr auto kWriteTime = std::chrono::seconds(5);
// Stack that a worker zeroes after each request (cpp-httplib reads a body
// through buffers on the worker's stack and parses beneath them) and the
// gate after each round of reads: each covers the frames beneath its loop
// with room to spare.
constexpr std::size_t kWorkerScrub = 256 * 1024;
constexpr std::size_t kGateScrub = 32 * 1024;

// The accept loop hands each socket to process_and_close_socket through
// the task queue; run inline, that only puts it into the gate.
class InlineQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// Zeroes every byte the string's storage holds, with volatile writes (a
// store to memory about to be freed is otherwise a dead store), and
// empties it.
void wipe(std::string& s) {
    s.resize(s.capacity());
    volatile char* bytes = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) bytes[i] = 0;
    s.clear();
}

// The value of header `name` (case-insensitive) in the request's head;
// nullopt when it is absent.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        const std::size_t start = at + 2;
        at = head.find("\r\n", start);
        const std::string_view line = head.substr(start, at - start);
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            continue;
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return value;
    }
    return std::nullopt;
}

// A Content-Length of decimal digits only, at most `limit` + 1 (so an
// over-long one shows as such without overflowing); nullopt when it is
// not a length at all.
std::optional<std::size_t> content_length(std::string_view value, std::size_t limit) {
    if (value.empty()) return std::nullopt;
    std::size_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = std::min(n * 10 + static_cast<std::size_t>(c - '0'), limit + 1);
    }
    return n;
}

// Zeroes the stack below the caller's frame, where the request just
// served was read: the last body (a typed key in it, perhaps) would
// otherwise stay there until the worker's next request reaches as deep.
template <std::size_t kBytes>
[[gnu::noinline]] void scrub_stack() {
    char below[kBytes];
    explicit_bzero(below, sizeof below);
}

bool is_continue_expected(std::string_view head) {
    const std::optional<std::string_view> expect = header_value(head, "Expect");
    constexpr std::string_view kContinue = "100-continue";
    return expect && expect->size() == kContinue.size() &&
           std::equal(kContinue.begin(), kContinue.end(), expect->begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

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
void answer_and_close(const char* log_name, int fd, int status, const char* reason, const char* message) {
    const std::string body = std::string("{\"ok\":false,\"message\":\"") + message + "\"}";
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Best effort: a client that sends and never reads gets no answer.
    (void)send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    std::fprintf(stderr, "%s: - (%s) %d\n", log_name, message, status);
    close_connection(fd);
}

// One request's reading: the headers the gate collected, then the socket,
// for at most the body's bytes and within the body's time; writes wait at
// most kWriteTime each.
class GateStream : public httplib::Stream {
public:
    GateStream(int fd, std::string buffer, std::size_t budget, Clock::time_point read_deadline)
        : fd_(fd), buffer_(std::move(buffer)), budget_(budget), read_deadline_(read_deadline) {}
    ~GateStream() override { wipe(buffer_); }
    GateStream(const GateStream&) = delete;
    GateStream& operator=(const GateStream&) = delete;

    bool is_readable() const override { return pos_ < buffer_.size() || wait_for(fd_, POLLIN, read_deadline_); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, Clock::now() + kWriteTime); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < buffer_.size()) {
            const std::size_t n = std::min(size, buffer_.size() - pos_);
            std::copy_n(buffer_.data() + pos_, n, ptr);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (budget_ == 0 || !wait_for(fd_, POLLIN, read_deadline_)) return -1;
        const ssize_t r = recv(fd_, ptr, std::min(size, budget_), MSG_DONTWAIT);
        if (r > 0) budget_ -= static_cast<std::size_t>(r);
        return r;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
    socket_t socket() const override { return fd_; }

    // What the parser did not read: the start of a next request.
    std::string leftover() const { return buffer_.substr(pos_); }

private:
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
    Clock::time_point read_deadline_;
};

}  // namespace

GatedServer::GatedServer(GateLimits limits) : limits_(limits) {
    new_task_queue = [] { return new InlineQueue; };
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("the server's gate cannot start");
    gate_ = std::thread([this] { run_gate(); });
    for (std::size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { run_worker(); });
}

GatedServer::~GatedServer() {
    close_gate();
    close(wake_[0]);
    close(wake_[1]);
}

void GatedServer::close_gate() {
    {
        const std::lock_guard lock(mutex_);
        if (closing_ && !gate_.joinable()) return;
        closing_ = true;
    }
    work_.notify_all();
    (void)::write(wake_[1], "x", 1);
    if (gate_.joinable()) gate_.join();
    for (std::thread& w : workers_)
        if (w.joinable()) w.join();
    const std::lock_guard lock(mutex_);
    for (std::deque<Connection>* held : {&inbox_, &queued_})
        for (Connection& c : *held) {
            wipe(c.buffer);
            close_connection(c.fd);
        }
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
    c.deadline = Clock::now() + limits_.header_time;
    {
        const std::lock_guard lock(mutex_);
        if (!closing_) {
            inbox_.push_back(std::move(c));
            c.fd = -1;
        }
    }
    if (c.fd >= 0) close_connection(c.fd);
    (void)::write(wake_[1], "x", 1);
}

bool GatedServer::read_waiting(Connection& c) {
    for (;;) {
        // One byte over the limit tells a long header from one that fits;
        // once the headers are in, nothing past the request is read.
        const std::size_t want = c.request_bytes != 0 ? c.request_bytes : limits_.header_bytes + 1;
        char chunk[kReadChunk];
        const ssize_t r = recv(c.fd, chunk, std::min(want - c.buffer.size(), sizeof chunk), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (r <= 0) {
            wipe(c.buffer);
            close_connection(c.fd);
            return false;
        }
        c.buffer.append(chunk, static_cast<std::size_t>(r));
        explicit_bzero(chunk, static_cast<std::size_t>(r));
        if (settle(c) != Held::waiting) return false;
    }
}

GatedServer::Held GatedServer::settle(Connection& c) {
    if (c.request_bytes == 0) {
        const std::size_t end = c.buffer.find(kHeaderEnd);
        if (end == std::string::npos || end + 4 > limits_.header_bytes) {
            if (c.buffer.size() <= limits_.header_bytes) return Held::waiting;
            wipe(c.buffer);
            answer_and_close(limits_.log_name, c.fd, 431, "Request Header Fields Too Large", "the request's headers are over 8 KiB");
            return Held::closed;
        }
        if (!expect_body(c, end + 4)) return Held::closed;
    }
    if (c.buffer.size() < c.request_bytes) return Held::waiting;
    dispatch(std::move(c));
    return Held::handed_on;
}

bool GatedServer::expect_body(Connection& c, std::size_t head) {
    const std::string_view headers(c.buffer.data(), head);
    const char* refusal = nullptr;
    int status = 0;
    const char* reason = nullptr;
    std::size_t body = 0;
    if (header_value(headers, "Transfer-Encoding")) {
        status = 411, reason = "Length Required", refusal = "a request's body needs its Content-Length";
    } else if (const auto value = header_value(headers, "Content-Length")) {
        const std::optional<std::size_t> n = content_length(*value, limits_.body_bytes);
        if (!n) status = 400, reason = "Bad Request", refusal = "the request's Content-Length is not a number";
        else if (*n > limits_.body_bytes)
            status = 413, reason = "Payload Too Large", refusal = "the request's body is over 64 KiB";
        else body = *n;
    }
    if (refusal != nullptr) {
        wipe(c.buffer);
        answer_and_close(limits_.log_name, c.fd, status, reason, refusal);
        return false;
    }
    c.request_bytes = head + body;
    if (body == 0) return true;
    // The body has its own time, from the end of the headers.
    c.deadline = Clock::now() + limits_.body_time;
    // A client that waits to be asked for its body (curl does, for bodies
    // over 1 KiB) is asked here, where the body is read.
    if (c.buffer.size() == head && is_continue_expected(headers)) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)send(c.fd, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return true;
}

void GatedServer::run_gate() {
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
        while (waiting.size() > limits_.max_waiting) {
            wipe(waiting.front().buffer);
            close_connection(waiting.front().fd);
            waiting.erase(waiting.begin());
        }
        // A pipelined request may be whole already.
        std::vector<Connection> still;
        for (Connection& c : waiting)
            if (settle(c) == Held::waiting) still.push_back(std::move(c));
        waiting = std::move(still);

        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        Clock::time_point next = Clock::now() + std::chrono::seconds(60);
        for (const Connection& c : waiting) {
            fds.push_back({c.fd, POLLIN, 0});
            next = std::min(next, c.deadline);
        }
        const int r = poll(fds.data(), fds.size(), remaining_ms(next));
        if (r < 0 && errno != EINTR) break;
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
            if (c.deadline <= now) {
                const bool idle = c.buffer.empty();
                const bool in_body = c.request_bytes != 0;
                wipe(c.buffer);
                // A kept-alive connection with no new request simply ends.
                if (idle)
                    close_connection(c.fd);
                else
                    answer_and_close(limits_.log_name, c.fd, 408, "Request Timeout",
                                     in_body ? "the request's body came too slowly"
                                             : "the request's headers came too slowly");
                continue;
            }
            still.push_back(std::move(c));
        }
        waiting = std::move(still);
        scrub_stack<kGateScrub>();
    }
    for (Connection& c : waiting) {
        wipe(c.buffer);
        close_connection(c.fd);
    }
}

void GatedServer::dispatch(Connection c) {
    {
        const std::lock_guard lock(mutex_);
        if (!closing_ && queued_.size() < limits_.max_queued) {
            queued_.push_back(std::move(c));
            work_.notify_one();
            return;
        }
    }
    wipe(c.buffer);
    answer_and_close(limits_.log_name, c.fd, 503, "Service Unavailable", "too many requests at once: try again");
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
        serve_one(std::move(c));
        scrub_stack<kWorkerScrub>();
    }
}

void GatedServer::serve_one(Connection c) {
    GateStream stream(c.fd, std::move(c.buffer), limits_.body_bytes, Clock::now() + limits_.body_time);
    ++c.requests;
    bool closed = false;
    const bool last = c.requests >= limits_.keep_alive_requests;
    const bool ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed || last) {
        close_connection(c.fd);
        return;
    }
    c.buffer = stream.leftover();
    c.request_bytes = 0;
    admit(std::move(c));
}

}  // namespace icrw::http
