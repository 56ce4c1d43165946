// The network lines: the telnet codec on scripted byte streams, the URLs
// icrw_map_port takes, and (on POSIX) the port against a scripted server
// in this process: purges, line settings, failures, and no line data left
// behind in the port object.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/port_map.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "platform/network_port.h"
#include "platform/rfc2217.h"
#include "platform/serial_port.h"
#include "platform/threads.h"

#if !defined(_WIN32)
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <netdb.h>
#include <thread>
#include <utility>
#endif

namespace icrw::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace rfc2217;

#if !defined(_WIN32)
bool net_turned_away_code(int32_t code) { return code == ECONNRESET || code == EPIPE || code == ECONNREFUSED; }
#endif

Bytes bytes_of(std::initializer_list<int> values) {
    Bytes b;
    for (const int v : values) b.push_back(static_cast<uint8_t>(v));
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What ser2net sends first: its offers, then a modem-state notification.
const Bytes kServerOpening = bytes_of({kIac, kWill, 3, kIac, kDo, 3, kIac, kWill, 1, kIac, kDont, 1, kIac, kDo, 0,
                                       kIac, kWill, 0, kIac, kDo, 44, kIac, kSb, 44, 107, 0, kIac, kSe});

Bytes answer_of(int command, std::initializer_list<int> value) {
    return bytes_of({kIac, kSb, 44, command + kServerOffset}) + bytes_of(value) + bytes_of({kIac, kSe});
}

// Feeds a stream to a decoder in pieces of `step` bytes; the data bytes
// and the replies it made.
struct Decoded {
    Bytes data;
    Bytes replies;
};
Decoded decode(Decoder& d, Bytes stream, std::size_t step) {
    Decoded out;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const std::size_t n = std::min(step, stream.size() - at);
        const std::size_t kept = d.take(stream.data() + at, n);
        out.data.insert(out.data.end(), stream.data() + at, stream.data() + at + kept);
        out.replies.insert(out.replies.end(), d.replies(), d.replies() + d.reply_size());
        d.clear_replies();
    }
    return out;
}

TEST(Rfc2217Codec, DoublesIacInDataAndCommandValues) {
    const Bytes data = bytes_of({0x60, 0xFF, 0xFF, 0x03});
    uint8_t out[16];
    EXPECT_EQ(Bytes(out, out + escape_data(data.data(), data.size(), out)),
              bytes_of({0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}));
    EXPECT_EQ(Bytes(out, out + encode_command(kSetBaudrate, 0x0001C200, 4, out)),
              bytes_of({kIac, kSb, 44, 1, 0x00, 0x01, 0xC2, 0x00, kIac, kSe}));
    EXPECT_EQ(Bytes(out, out + encode_command(kSetBaudrate, 0xFF00FF01, 4, out)),
              bytes_of({kIac, kSb, 44, 1, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x01, kIac, kSe}));
    EXPECT_EQ(Bytes(out, out + encode_command(kPurgeData, kPurgeBothBuffers, 1, out)),
              bytes_of({kIac, kSb, 44, 12, 3, kIac, kSe}));
}

// A whole session's stream from the server, cut into pieces of every size:
// data with doubled IAC, a key of FF bytes, answers, notifications the
// library did not ask for and a long signature are each taken apart alike.
TEST(Rfc2217Codec, DecodesAServerStreamCutAnywhere) {
    const Bytes stream = kServerOpening + answer_of(kSetBaudrate, {0x00, 0x00, 0x96, 0x00}) +
                         answer_of(kSetDatasize, {8}) + bytes_of({0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}) +
                         answer_of(6, {0x60}) +  // NOTIFY-LINESTATE
                         bytes_of({kIac, kSb, 44, 100, 's', 'e', 'r', '2', 'n', 'e', 't', ' ', 'v', '4', kIac, kSe}) +
                         bytes_of({kIac, 241}) +  // NOP
                         answer_of(kSetParity, {1}) + bytes_of({0x11, 0x13});
    const Bytes data = bytes_of({0x60, 0xFF, 0xFF, 0x03, 0x11, 0x13});
    // Agreement to what the library offered is not answered again; SGA is
    // agreed to, ECHO refused, and its DONT needs no answer.
    const Bytes replies = bytes_of({kIac, kDo, 3, kIac, kWill, 3, kIac, kDont, 1});
    for (std::size_t step = 1; step <= stream.size(); ++step) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        Decoder d;
        uint8_t opening[kOpeningSize];
        d.opening(opening);
        const Decoded out = decode(d, stream, step);
        EXPECT_EQ(out.data, data);
        EXPECT_EQ(out.replies, replies);
        EXPECT_EQ(d.com_port(), ComPort::agreed);
        ASSERT_TRUE(d.answered(kSetBaudrate));
        EXPECT_EQ(d.answer_value(kSetBaudrate), 38400u);
        EXPECT_EQ(d.answer_value(kSetDatasize), 8u);
        EXPECT_TRUE(d.answered(kSetParity));
        EXPECT_FALSE(d.answered(kSetStopsize));
    }
}

TEST(Rfc2217Codec, DropsDataUntilEachPurgeIsAnswered) {
    const Bytes stream = bytes_of({0x60, 0x01}) + answer_of(kPurgeData, {3}) + bytes_of({0xFF, 0xFF, 0x02}) +
                         answer_of(kPurgeData, {3}) + bytes_of({0x60, 0xFF, 0xFF, 0x03});
    for (std::size_t step = 1; step <= stream.size(); ++step) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        Decoder d;
        d.expect_purge_answer();
        d.expect_purge_answer();
        EXPECT_EQ(decode(d, stream, step).data, bytes_of({0x60, 0xFF, 0x03}));
        EXPECT_EQ(d.purges_pending(), 0u);
    }
}

TEST(Rfc2217Codec, RefusesWhatItDoesNotKnowOnceAndNoticesARefusedComPort) {
    Decoder d;
    uint8_t opening[kOpeningSize];
    d.opening(opening);
    // DO and WILL 24 come twice: the second of each is not answered.
    const Bytes stream = bytes_of({kIac, kDo, 24, kIac, kWill, 24, kIac, kDo, 24, kIac, kWill, 24, kIac, kWont, 0, kIac,
                                   kWont, 0, kIac, kDont, 44});
    const Decoded out = decode(d, stream, stream.size());
    EXPECT_TRUE(out.data.empty());
    EXPECT_EQ(out.replies, bytes_of({kIac, kWont, 24, kIac, kDont, 24, kIac, kDont, 0, kIac, kWont, 44}));
    EXPECT_EQ(d.com_port(), ComPort::refused);
}

struct UrlCase {
    const char* url;
    bool good;
    NetworkKind kind;
    const char* host;
    uint16_t port;
};

TEST(NetworkAddress, ParsesWhatItShouldAndNothingElse) {
    const UrlCase cases[] = {
        {"rfc2217://127.0.0.1:2217", true, NetworkKind::rfc2217, "127.0.0.1", 2217},
        {"tcp://reader-3.example.org:4001", true, NetworkKind::tcp, "reader-3.example.org", 4001},
        {"tcp://[::1]:65535", true, NetworkKind::tcp, "::1", 65535},
        {"rfc2217://[fe80::1%eth0]:1", true, NetworkKind::rfc2217, "fe80::1%eth0", 1},
        {"tcp://localhost", false, {}, "", 0},
        {"tcp://localhost:", false, {}, "", 0},
        {"tcp://localhost:0", false, {}, "", 0},
        {"tcp://localhost:65536", false, {}, "", 0},
        {"tcp://localhost:80x", false, {}, "", 0},
        {"tcp://:2217", false, {}, "", 0},
        {"tcp://::1:2217", false, {}, "", 0},
        {"tcp://[::1:2217", false, {}, "", 0},
        {"tcp://[zz]:2217", false, {}, "", 0},
        {"tcp://a b:2217", false, {}, "", 0},
        {"tcp://host:2217/path", false, {}, "", 0},
        {"rfc2217://host:2217?ign_set_control", false, {}, "", 0},
        {"udp://host:2217", false, {}, "", 0},
        {"TCP://host:2217", true, NetworkKind::tcp, "host", 2217},
        {"RFC2217://host:2217", true, NetworkKind::rfc2217, "host", 2217},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_TRUE(is_network_device(c.url));
        const auto address = parse_network_address(c.url);
        ASSERT_EQ(address.has_value(), c.good);
        if (!c.good) continue;
        EXPECT_EQ(address->kind, c.kind);
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
    for (const char* path : {"/dev/ttyUSB0", "\\\\.\\COM3", "relative/tty", "/tmp/a://b", "://host:1"})
        EXPECT_FALSE(is_network_device(path)) << path;
}

// A refused URL says what is missing or wrong in it, as its OS error.
TEST(NetworkAddress, SaysWhatIsWrongInAMalformedUrl) {
#if defined(_WIN32)
    constexpr int32_t kInvalidArgument = 10022;  // WSAEINVAL
#else
    constexpr int32_t kInvalidArgument = EINVAL;
#endif
    const std::pair<const char*, const char*> cases[] = {
        {"rfc2217://localhost", "no port"},
        {"tcp://localhost:", "no port after ':'"},
        {"tcp://[::1]", "no port"},
        {"tcp://::1:4001", "no host"},
        {"tcp://[::1:4001", "no ']'"},
        {"tcp://host:70000", "1 to 65535"},
        {"tcp://host:2217/path", "text after the port"},
        {"ftp://host:21", "unknown scheme"},
        {"tcp://a b:1", "character other than"},
    };
    for (const auto& [url, fault] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(icrw_map_port(3, url), 1);
        char text[256] = {}, device[256] = {};
        EXPECT_EQ(icrw_last_os_error(text, sizeof text, device, sizeof device), kInvalidArgument);
        EXPECT_NE(std::string(text).find(fault), std::string::npos) << text;
        EXPECT_STREQ(device, url);
    }
}

// A malformed URL is a bad argument: 1, and the last status as it was.
TEST(NetworkAddress, MapPortRefusesAMalformedUrlAndLeavesTheStatus) {
    context_reset_for_tests();
    EXPECT_NE(readblock_h(0, 4, nullptr), 0);  // a refused argument: a status to keep
    char message[64] = {};
    const int32_t before = getwyicerror(message);
    EXPECT_EQ(icrw_map_port(3, "tcp://[::1]"), 1);
    EXPECT_EQ(icrw_map_port(3, "rfc2217://host:99999"), 1);
    EXPECT_EQ(getwyicerror(message), before);
    EXPECT_EQ(icrw_map_port(3, "rfc2217://[::1]:2217"), 0);
    EXPECT_EQ(icrw_map_port(3, ""), 0);
}

// A number resolves to the device it names once, with a URL's address as
// it was parsed when the number was mapped; an unmapped number to the
// platform's own device.
TEST(NetworkAddress, AMappedNumberResolvesToItsDeviceWithTheUrlParsedAtMapping) {
    context_reset_for_tests();
    ASSERT_EQ(icrw_map_port(3, "rfc2217://[::1]:2217"), 0);
    ASSERT_EQ(icrw_map_port(4, "/dev/ttyUSB7"), 0);
    const Device url = resolve_port(3), path = resolve_port(4), unmapped = resolve_port(5);
    EXPECT_EQ(url.port_number, 3);
    EXPECT_EQ(url.name, "rfc2217://[::1]:2217");
    ASSERT_TRUE(url.network);
    EXPECT_EQ(url.network->kind, NetworkKind::rfc2217);
    EXPECT_EQ(url.network->host, "::1");
    EXPECT_EQ(url.network->port, 2217);
    EXPECT_EQ(path.name, "/dev/ttyUSB7");
    EXPECT_FALSE(path.network);
    EXPECT_EQ(unmapped.name, serial_platform_device(5));
    EXPECT_FALSE(unmapped.network);
    icrw_map_port(3, "");
    icrw_map_port(4, "");
}

#if !defined(_WIN32)

constexpr int32_t kPort = 7;

// A device server in this process, on a free port of 127.0.0.1: the script
// gets each accepted connection, up to `connections` of them.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int)> script, bool ipv6 = false, int connections = 1) : ipv6_(ipv6) {
        listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        sockaddr* address = ipv6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a);
        socklen_t size = ipv6 ? sizeof a6 : sizeof a;
        EXPECT_EQ(bind(listener_, address, size), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        getsockname(listener_, address, &size);
        port_ = ntohs(ipv6 ? a6.sin6_port : a.sin_port);
        thread_ = std::thread([this, connections, script = std::move(script)] {
            for (int i = 0; i < connections; ++i) {
                const int fd = accept(listener_, nullptr, nullptr);
                accepted_ = true;
                if (fd < 0) return;
                script(fd);
                close(fd);
            }
        });
    }
    ~ScriptedServer() {
        // A client that connected and left before the thread reached accept
        // still waits in the backlog: let the thread take it (and run its
        // script) before the listener is shut, or a loaded machine loses it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        pollfd pending{listener_, POLLIN, 0};
        if (poll(&pending, 1, 0) == 1)
            while (!accepted_ && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string url(const char* scheme, const char* host = nullptr) const {
        return std::string(scheme) + "://" + (host != nullptr ? host : ipv6_ ? "[::1]" : "127.0.0.1") + ":" +
               std::to_string(port_);
    }

private:
    bool ipv6_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

void send_bytes(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

// Reads until `n` bytes came, or 3 s passed.
Bytes receive_bytes(int fd, std::size_t n) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        uint8_t buf[256];
        const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// The server's part of the opening: the library's offers in, agreement out.
void agree(int fd) {
    EXPECT_EQ(receive_bytes(fd, kOpeningSize), bytes_of({kIac, kWill, 44, kIac, kWill, 0, kIac, kDo, 0}));
    send_bytes(fd, bytes_of({kIac, kDo, 44, kIac, kWill, 0, kIac, kDo, 0}));
}

// How many times a run of bytes occurs in the heap block of a port object.
std::size_t occurrences_in(const SerialPort* port, const Bytes& run) {
    const auto* begin = reinterpret_cast<const uint8_t*>(port);
    const std::size_t size = malloc_usable_size(const_cast<SerialPort*>(port));
    std::size_t n = 0;
    for (std::size_t i = 0; i + run.size() <= size; ++i)
        if (std::memcmp(begin + i, run.data(), run.size()) == 0) ++n;
    return n;
}

class NetworkPortTest : public ::testing::Test {
protected:
    void SetUp() override { context_reset_for_tests(); }
    void TearDown() override {
        icrw_map_port(kPort, "");
        context_reset_for_tests();
    }
    std::unique_ptr<SerialPort> open(const std::string& url) {
        EXPECT_EQ(icrw_map_port(kPort, url.c_str()), 0);
        return serial_open(resolve_port(kPort));
    }
    static int32_t os_error(std::string* device = nullptr) {
        char text[256] = {}, where[256] = {};
        const int32_t code = icrw_last_os_error(text, sizeof text, where, sizeof where);
        if (device != nullptr) *device = where;
        return code;
    }
};

// A purge goes out ahead of the next request, and what the server sent
// before its answer to the purge never reaches the reader connection.
TEST_F(NetworkPortTest, PurgeGoesAheadOfTheRequestAndDropsWhatCameBefore) {
    const Bytes request = bytes_of({0x60, 0x01, 0x36, 0x57, 0x03});
    const Bytes purge = bytes_of({kIac, kSb, 44, 12, 3, kIac, kSe});
    Bytes received;
    ScriptedServer server([&](int fd) {
        agree(fd);
        received = receive_bytes(fd, purge.size() + request.size());
        send_bytes(fd, bytes_of({0x60, 0x01, 0x01, 0x60, 0x03}) + answer_of(kPurgeData, {3}) +
                           bytes_of({0x60, 0x01, 0x22, 0x43, 0x03}));
        receive_bytes(fd, 1);
    });
    auto port = open(server.url("rfc2217"));
    ASSERT_TRUE(port);
    port->purge(PurgeScope::buffers);
    port->purge(PurgeScope::buffers);  // nothing sent between: one purge
    ASSERT_EQ(port->write(request.data(), request.size()), request.size());
    Bytes answer(5);
    for (uint8_t& b : answer) ASSERT_EQ(port->read_byte(b), 1u);
    EXPECT_EQ(answer, bytes_of({0x60, 0x01, 0x22, 0x43, 0x03}));
    EXPECT_EQ(received, purge + request);
    port->close();
}

// Key bytes of a trailer read (and of a key sent) stay in the port object
// only until the purge that follows the answer, and none after close.
TEST_F(NetworkPortTest, NoKeyStaysInThePortAfterPurgeOrClose) {
    const Bytes key = bytes_of({0xB0, 0xFF, 0xB2, 0xB3, 0xB4, 0xB5});
    const Bytes trailer_answer = bytes_of({0x60, 0x11, 0x01}) + Bytes(6, 0) + bytes_of({0xFF, 0x07, 0x80, 0x69}) + key;
    for (const char* scheme : {"rfc2217", "tcp"}) {
        SCOPED_TRACE(scheme);
        const bool telnet = std::string(scheme) == "rfc2217";
        ScriptedServer server([&](int fd) {
            if (telnet) agree(fd);
            receive_bytes(fd, 1);
            Bytes wire = trailer_answer;
            if (telnet) {
                uint8_t escaped[64];
                wire.assign(escaped, escaped + escape_data(trailer_answer.data(), trailer_answer.size(), escaped));
            }
            send_bytes(fd, wire);
            receive_bytes(fd, 64);
        });
        auto port = open(server.url(scheme));
        ASSERT_TRUE(port);
        const Bytes request = bytes_of({0x60, 0x03, 0x32, 0x01, 0x07}) + key;  // a key in a request
        ASSERT_EQ(port->write(request.data(), request.size()), request.size());
        EXPECT_EQ(occurrences_in(port.get(), key), 0u) << "the request's encoded copy";
        // All but key B first: the scan finds the key while it is held,
        // and none once each byte has been served, before any purge.
        Bytes got(trailer_answer.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (i == got.size() - key.size()) {
                EXPECT_GE(occurrences_in(port.get(), key), 1u) << "the scan finds the key while it is held";
            }
            ASSERT_EQ(port->read_byte(got[i]), 1u);
        }
        EXPECT_EQ(got, trailer_answer);
        EXPECT_EQ(occurrences_in(port.get(), key), 0u) << "once served";
        port->purge(PurgeScope::buffers);
        EXPECT_EQ(occurrences_in(port.get(), key), 0u) << "after purge";
        ASSERT_EQ(port->write(request.data(), 1), 1u);
        port->close();
        EXPECT_EQ(occurrences_in(port.get(), key), 0u) << "after close";
    }
}

TEST_F(NetworkPortTest, LineSettingsAreTheServersAnswers) {
    ScriptedServer server([&](int fd) {
        agree(fd);
        // A query, then 38400 taken, then 9600 answered with 19200.
        // A query is four commands; a change adds SET-CONTROL.
        const std::size_t query = 10 + 3 * 7, change = query + 7;
        for (const auto& [speed, size] : {std::pair{115200u, query}, {38400u, change}, {19200u, change}}) {
            receive_bytes(fd, size);
            send_bytes(fd, answer_of(kSetBaudrate, {0, static_cast<int>(speed >> 16), static_cast<int>(speed >> 8 & 0xFF),
                                                    static_cast<int>(speed & 0xFF)}) +
                               answer_of(kSetDatasize, {8}) + answer_of(kSetParity, {1}) + answer_of(kSetStopsize, {1}));
        }
        receive_bytes(fd, 1);
    });
    auto port = open(server.url("rfc2217"));
    ASSERT_TRUE(port);
    EXPECT_TRUE(port->sets_line_settings());
    LineSettings line;
    ASSERT_TRUE(port->read_line_settings(line));
    EXPECT_EQ(line.speed, 115200);
    line.speed = 38400;
    EXPECT_TRUE(port->write_line_settings(line));
    line.speed = 9600;
    EXPECT_FALSE(port->write_line_settings(line)) << "the server kept another speed";
    EXPECT_EQ(os_error(), EINVAL);
    ASSERT_TRUE(port->read_line_settings(line));
    EXPECT_EQ(line.speed, 19200) << "the speed the server reported";
    port->close();
}

// An IPv6 literal, and a name that may resolve to ::1 before 127.0.0.1,
// where only the IPv4 server listens: the next address is tried.
TEST_F(NetworkPortTest, ReachesServersByIpv6AddressAndByName) {
    const Bytes two = bytes_of({0x60, 0xFF});
    for (const bool ipv6 : {true, false}) {
        SCOPED_TRACE(ipv6 ? "[::1]" : "localhost");
        Bytes got;
        {
            ScriptedServer server([&](int fd) { got = receive_bytes(fd, two.size()); }, ipv6);
            auto port = open(ipv6 ? server.url("tcp") : server.url("tcp", "localhost"));
            ASSERT_TRUE(port);
            EXPECT_EQ(port->write(two.data(), two.size()), two.size());
            port->close();
        }
        EXPECT_EQ(got, two);
    }
}

TEST_F(NetworkPortTest, RawTcpHasNoLineSettingsToChange) {
    ScriptedServer server([&](int fd) { receive_bytes(fd, 1); });
    auto port = open(server.url("tcp"));
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->sets_line_settings());
    LineSettings line;
    EXPECT_TRUE(port->read_line_settings(line));
    EXPECT_FALSE(port->write_line_settings(line));
    EXPECT_EQ(os_error(), EOPNOTSUPP);
    port->close();
}

// A server that drops the connection fails the read at once, and every
// later call, with the system's error; it never waits out the deadline.
TEST_F(NetworkPortTest, ADroppedConnectionFailsEveryCallAtOnce) {
    for (const char* scheme : {"rfc2217", "tcp"}) {
        SCOPED_TRACE(scheme);
        ScriptedServer server([&](int fd) {
            if (std::string(scheme) == "rfc2217") agree(fd);
        });
        auto port = open(server.url(scheme));
        ASSERT_TRUE(port);
        const auto start = std::chrono::steady_clock::now();
        uint8_t b = 0;
        EXPECT_EQ(port->read_byte(b), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        std::string device;
        EXPECT_EQ(os_error(&device), ECONNRESET);
        EXPECT_EQ(device, server.url(scheme));
        record_os_error(EIO, "elsewhere");
        EXPECT_EQ(port->write(&b, 1), 0u);
        EXPECT_EQ(os_error(), ECONNRESET);
    }
}

// Sends unit over and over until the client leaves.
void flood(int fd, const Bytes& unit) {
    Bytes chunk;
    while (chunk.size() < 65536) chunk = chunk + unit;
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
}

// Telnet filler, from which the decoder keeps no data byte.
struct Filler {
    const char* name;
    Bytes unit;
};
const Filler kFillers[] = {
    {"NOP", bytes_of({kIac, 241})},
    {"negotiations", bytes_of({kIac, kDo, 24, kIac, kWill, 24, kIac, kWont, 1})},
    {"subnegotiations", answer_of(6, {0x60}) + answer_of(kPurgeData, {3})},
};

// Between a lower bound the deadline sets and an upper one only a hang
// (or a wait that restarts with every packet) passes.
void expect_bounded(std::chrono::steady_clock::time_point start, int at_least_ms) {
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(at_least_ms));
    EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(NetworkPortTest, AFloodOfTelnetFillerEndsTheOpeningAtItsDeadline) {
    for (const Filler& f : kFillers) {
        SCOPED_TRACE(f.name);
        ScriptedServer server([&](int fd) { flood(fd, f.unit); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(open(server.url("rfc2217")));
        expect_bounded(start, 2900);
        EXPECT_EQ(os_error(), ETIMEDOUT);
    }
}

TEST_F(NetworkPortTest, AFloodWithoutDataEndsAReadAtItsDeadline) {
    for (const Filler& f : kFillers) {
        SCOPED_TRACE(f.name);
        ScriptedServer server([&](int fd) {
            agree(fd);
            flood(fd, f.unit);
        });
        auto port = open(server.url("rfc2217"));
        ASSERT_TRUE(port);
        const auto start = std::chrono::steady_clock::now();
        uint8_t b = 0;
        EXPECT_EQ(port->read_byte(b), 0u);
        expect_bounded(start, 2000);
        port->close();
    }
}

// A raw TCP purge drops what has reached this host, but not for ever.
TEST_F(NetworkPortTest, APurgeEndsUnderAFloodOfData) {
    ScriptedServer server([&](int fd) { flood(fd, bytes_of({0x60, 0x11, 0x42})); });
    auto port = open(server.url("tcp"));
    ASSERT_TRUE(port);
    const auto start = std::chrono::steady_clock::now();
    port->purge(PurgeScope::buffers);
    expect_bounded(start, 0);
    port->close();
}

// A server that never answers PURGE-DATA costs one read, which says what
// the server did; later purges stay on this host, and the line works.
TEST_F(NetworkPortTest, AnUnansweredPurgeIsGivenUpAndNamed) {
    const Bytes request = bytes_of({0x60, 0x01, 0x36, 0x57, 0x03});
    const Bytes answer = bytes_of({0x60, 0x01, 0x22, 0x43, 0x03});
    Bytes second;
    ScriptedServer server([&](int fd) {
        agree(fd);
        receive_bytes(fd, 7 + request.size());
        send_bytes(fd, answer);
        second = receive_bytes(fd, request.size());
        send_bytes(fd, answer);
        receive_bytes(fd, 1);
    });
    auto port = open(server.url("rfc2217"));
    ASSERT_TRUE(port);
    port->purge(PurgeScope::buffers);
    ASSERT_EQ(port->write(request.data(), request.size()), request.size());
    uint8_t b = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->read_byte(b), 0u) << "the answer came before the purge's answer, which never came";
    expect_bounded(start, 1000);
    char text[256] = {};
    EXPECT_EQ(icrw_last_os_error(text, sizeof text, nullptr, 0), EPROTO);
    EXPECT_NE(std::string(text).find("PURGE-DATA"), std::string::npos) << text;
    EXPECT_FALSE(port->link_lost());

    port->purge(PurgeScope::buffers);
    ASSERT_EQ(port->write(request.data(), request.size()), request.size());
    Bytes got(answer.size());
    for (uint8_t& byte : got) ASSERT_EQ(port->read_byte(byte), 1u);
    EXPECT_EQ(got, answer);
    EXPECT_EQ(second, request) << "no PURGE-DATA ahead of the request once the server left one unanswered";
    port->close();
}

// DONT COM-PORT-OPTION after the agreement ends the connection at once,
// named as what it is.
TEST_F(NetworkPortTest, AWithdrawnComPortOptionEndsTheConnection) {
    ScriptedServer server([&](int fd) {
        agree(fd);
        receive_bytes(fd, 1);
        send_bytes(fd, bytes_of({kIac, kDont, 44, 0x60, 0x01}));
        receive_bytes(fd, 3);
    });
    auto port = open(server.url("rfc2217"));
    ASSERT_TRUE(port);
    const uint8_t one = 0x60;
    ASSERT_EQ(port->write(&one, 1), 1u);
    uint8_t b = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->read_byte(b), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    char text[256] = {};
    EXPECT_EQ(icrw_last_os_error(text, sizeof text, nullptr, 0), EPROTONOSUPPORT);
    EXPECT_NE(std::string(text).find("withdrew COM-PORT-OPTION"), std::string::npos) << text;
    EXPECT_TRUE(port->link_lost());
    EXPECT_EQ(port->write(&one, 1), 0u);
    EXPECT_EQ(os_error(), EPROTONOSUPPORT);
}

// Ends a connection with a reset, as a device server that turns a client
// away does.
void reset(int fd) {
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// The server's side of open_reader: over RFC 2217 the agreement, the line
// settings at 115200 (a query, then a change) and the purge; then the
// clock-set request, answered with success.
void serve_open(int fd, bool telnet) {
    const Bytes settings = answer_of(kSetBaudrate, {0, 0x01, 0xC2, 0x00}) + answer_of(kSetDatasize, {8}) +
                           answer_of(kSetParity, {1}) + answer_of(kSetStopsize, {1});
    const Bytes success = bytes_of({0x60, 0x01, 0x01, 0x60, 0x03});
    if (telnet) {
        agree(fd);
        receive_bytes(fd, 10 + 3 * 7);
        send_bytes(fd, settings);
        receive_bytes(fd, 10 + 4 * 7);
        send_bytes(fd, settings);
        receive_bytes(fd, 7 + 12);
        send_bytes(fd, answer_of(kPurgeData, {3}) + success);
    } else {
        receive_bytes(fd, 12);
        send_bytes(fd, success);
    }
    receive_bytes(fd, 64);
}

// A server that resets open_reader's first connection gets a second one
// after a pause, and the open succeeds with no OS error left; one that
// resets both fails it as a link failure with its error, at once.
TEST_F(NetworkPortTest, OpenReaderConnectsOnceMoreWhenTurnedAway) {
    for (const char* scheme : {"rfc2217", "tcp"}) {
        for (const int resets : {1, 2}) {
            SCOPED_TRACE(std::string(scheme) + ", resets " + std::to_string(resets));
            const bool telnet = std::string(scheme) == "rfc2217";
            int accepted = 0;
            ScriptedServer server(
                [&](int fd) {
                    if (accepted++ < resets) return reset(fd);
                    serve_open(fd, telnet);
                },
                false, 2);
            ASSERT_EQ(icrw_map_port(kPort, server.url(scheme).c_str()), 0);
            const auto start = std::chrono::steady_clock::now();
            const int32_t result = open_reader(kPort, "20240102030405");
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE(waited, std::chrono::milliseconds(200)) << "the pause before the second connection";
            EXPECT_LT(waited, std::chrono::milliseconds(1900)) << "never a read time-out";
            char message[64] = {};
            if (resets == 1) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(os_error(), 0);
                close_reader();
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(getwyicerror(message), ST_PORT_OPEN);
                EXPECT_TRUE(net_turned_away_code(os_error())) << os_error();
            }
            EXPECT_EQ(accepted, 2);
        }
    }
}

TEST_F(NetworkPortTest, ASilentServerIsNoRfc2217ServerAfterTheConnectTimeOut) {
    ScriptedServer server([&](int fd) { receive_bytes(fd, 1000); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(open(server.url("rfc2217")));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::milliseconds(6000));
    EXPECT_EQ(os_error(), ETIMEDOUT);
}

TEST_F(NetworkPortTest, RefusedAndUnknownServersGetTheirSystemError) {
    // A port that was free a moment ago: nothing listens there now.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), size), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &size);
    close(probe);
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string device;
    EXPECT_FALSE(open(refused));
    EXPECT_EQ(os_error(&device), ECONNREFUSED);
    EXPECT_EQ(device, refused);
    EXPECT_FALSE(open("rfc2217://no-such-host.invalid:2217"));
    const int32_t code = os_error(&device);
    EXPECT_TRUE(code == EAI_NONAME || code == EAI_AGAIN || code == EAI_FAIL) << code;
    EXPECT_EQ(device, "rfc2217://no-such-host.invalid:2217");
}

#endif

}  // namespace
}  // namespace icrw::testing
