// The gate in front of the workbench's parser, on a server of its own with
// two workers: clients that send their bodies slowly hold places in the
// gate, never a worker, so other clients are answered meanwhile; bodies
// that come too slowly, are too long or have no announced length are
// answered by the gate itself; a body that came whole reaches its route.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_gate.h"

namespace icrw::http {
namespace {

using Clock = std::chrono::steady_clock;

class GateTest : public ::testing::Test {
protected:
    void SetUp() override {
        GateLimits limits;
        limits.workers = 2;
        limits.body_time = std::chrono::milliseconds(1500);
        limits.body_bytes = 1024;
        server_ = std::make_unique<GatedServer>(limits);
        server_->Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
        server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { server_->listen_after_bind(); });
    }
    void TearDown() override {
        for (const int fd : sockets_) close(fd);
        server_->stop();
        serving_.join();
        server_->close_gate();
    }

    // A connection that has sent `text`.
    int send_raw(const std::string& text) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        sockets_.push_back(fd);
        return fd;
    }
    // What the server answers on fd until `until` has come (or, with none,
    // its first bytes), the connection ends, or 10 s have passed (a hang).
    static std::string answer_on(int fd, const std::string& until = "") {
        timeval wait{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string answer;
        char text[256];
        ssize_t n = 0;
        while ((answer.empty() || answer.find(until) == std::string::npos) &&
               (n = recv(fd, text, sizeof text, 0)) > 0)
            answer.append(text, static_cast<std::size_t>(n));
        return answer;
    }
    static std::string post_head(std::size_t length) {
        return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    std::unique_ptr<GatedServer> server_;
    int port_ = 0;
    std::thread serving_;
    std::vector<int> sockets_;
};

TEST_F(GateTest, SlowBodiesDoNotStallOtherClients) {
    // Three times the workers, each with its headers in and its body owed.
    std::vector<int> slow;
    for (int i = 0; i < 6; ++i) slow.push_back(send_raw(post_head(10) + "abc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    const std::string pong = answer_on(send_raw("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto took = Clock::now() - start;
    EXPECT_EQ(pong.rfind("HTTP/1.1 200", 0), 0u) << pong;
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "a worker waited for a slow body";
    // The body that does come whole reaches its route; the others time out.
    send(slow[0], "defghij", 7, MSG_NOSIGNAL);
    const std::string echoed = answer_on(slow[0], "abcdefghij");
    EXPECT_EQ(echoed.rfind("HTTP/1.1 200", 0), 0u) << echoed;
    EXPECT_NE(echoed.find("abcdefghij"), std::string::npos) << echoed;
    EXPECT_EQ(answer_on(slow[1]).rfind("HTTP/1.1 408", 0), 0u);
}

TEST_F(GateTest, BodiesTheGateCannotHoldAreAnsweredByIt) {
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"over the body limit", post_head(1025), "HTTP/1.1 413"},
        {"a length that is no number", "POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400"},
        {"chunked, with no length announced",
         "POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 411"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_on(send_raw(c.request)).rfind(c.status, 0), 0u);
    }
}

// curl asks before it sends a body over 1 KiB: the gate, which reads the
// body, answers that it may come.
TEST_F(GateTest, AClientThatExpectsToBeAskedForItsBodyIsAsked) {
    const int fd = send_raw("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n");
    EXPECT_EQ(answer_on(fd).rfind("HTTP/1.1 100 Continue", 0), 0u);
    send(fd, "body", 4, MSG_NOSIGNAL);
    const std::string answer = answer_on(fd, "body");
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
}

TEST_F(GateTest, PipelinedRequestsWithBodiesAreEachAnswered) {
    const int fd = send_raw(post_head(3) + "one" + post_head(3) + "two");
    const std::string both = answer_on(fd, "two");
    EXPECT_NE(both.find("one"), std::string::npos) << both;
    EXPECT_NE(both.find("two"), std::string::npos) << both;
}

}  // namespace
}  // namespace icrw::http
