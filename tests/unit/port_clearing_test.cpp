// No key stays in a port. A trailer read goes through the platform's own
// port on a real line (a pseudo-terminal on POSIX, a named pipe on Windows,
// where the port takes any device CreateFile opens), and the memory of the
// port object is searched for runs of key B's bytes: after the exchange,
// after close, and after destruction with bytes still unread in it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include "core/context.h"
#include "core/port_map.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "platform/serial_port.h"

namespace icrw::testing {
namespace {

constexpr int32_t kPort = 6;
using Bytes = std::vector<uint8_t>;

const Bytes kKeyB = {0xC7, 0x5E, 0x91, 0x2A, 0xD3, 0x68};

// 60 11 01, key A, access bits, key B, BCC, 03.
Bytes trailer_answer() {
    Bytes f = {0x60, 0x11, 0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xFF, 0x07, 0x80, 0x69};
    f.insert(f.end(), kKeyB.begin(), kKeyB.end());
    uint8_t bcc = 0;
    for (uint8_t b : f) bcc ^= b;
    f.push_back(bcc);
    f.push_back(0x03);
    return f;
}

// Whether two consecutive bytes of key B lie anywhere in [p, p + n).
bool holds_key_run(const void* p, std::size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t k = 0; k + 1 < kKeyB.size(); ++k)
            if (bytes[i] == kKeyB[k] && bytes[i + 1] == kKeyB[k + 1]) return true;
    return false;
}

// The whole heap block of the port object, whatever its concrete type.
std::size_t block_size(const void* p) {
#if defined(_WIN32)
    return _msize(const_cast<void*>(p));
#else
    return malloc_usable_size(const_cast<void*>(p));
#endif
}

// The other end of the line the port is opened on, mapped to kPort.
class Line {
public:
    Line() {
#if defined(_WIN32)
        name_ = "\\\\.\\pipe\\icrw-port-clearing-" + std::to_string(GetCurrentProcessId());
        ok_ = icrw_map_port(kPort, name_.c_str()) == 0;
#else
        end_ = posix_openpt(O_RDWR | O_NOCTTY);
        ok_ = end_ >= 0 && grantpt(end_) == 0 && unlockpt(end_) == 0 && icrw_map_port(kPort, ptsname(end_)) == 0;
#endif
    }
    ~Line() {
        icrw_map_port(kPort, "");
#if defined(_WIN32)
        if (end_ != INVALID_HANDLE_VALUE) CloseHandle(end_);
#else
        if (end_ >= 0) close(end_);
#endif
    }
    bool ok() const { return ok_; }

    // The port as the reader connection leaves it; a pipe has no line
    // settings, and needs none.
    std::unique_ptr<SerialPort> open_port() {
#if defined(_WIN32)
        // A new pipe for each port: the port connects to it as it opens.
        if (end_ != INVALID_HANDLE_VALUE) CloseHandle(end_);
        end_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                nullptr);
        EXPECT_NE(end_, INVALID_HANDLE_VALUE);
#endif
        auto port = serial_open(resolve_port(kPort));
        if (!port) return port;
#if !defined(_WIN32)
        LineSettings line;
        EXPECT_TRUE(port->read_line_settings(line));
        line.speed = 115200;
        EXPECT_TRUE(port->write_line_settings(line));
        EXPECT_TRUE(port->set_timeouts({0, 10, 2000, 0, 2000}));
#endif
        return port;
    }

    void send(const Bytes& bytes) {
#if defined(_WIN32)
        DWORD done = 0;
        EXPECT_TRUE(WriteFile(end_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
#else
        EXPECT_EQ(write(end_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
#endif
    }

    // Waits for the n bytes of a request.
    void receive(std::size_t n) {
        std::vector<uint8_t> got(n);
        std::size_t have = 0;
        while (have < n) {
#if defined(_WIN32)
            DWORD r = 0;
            if (!ReadFile(end_, got.data() + have, static_cast<DWORD>(n - have), &r, nullptr)) return;
#else
            pollfd p{end_, POLLIN, 0};
            if (poll(&p, 1, 3000) != 1) return;
            const ssize_t r = read(end_, got.data() + have, n - have);
            if (r <= 0) return;
#endif
            have += static_cast<std::size_t>(r);
        }
    }

private:
#if defined(_WIN32)
    std::string name_;
    HANDLE end_ = INVALID_HANDLE_VALUE;
#else
    int end_ = -1;
#endif
    bool ok_ = false;
};

class PortClearingTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_reset_for_tests();
        ASSERT_TRUE(line_.ok());
    }
    void TearDown() override { context_reset_for_tests(); }

    // Key B arrives and one byte of it is read: the rest waits in the port.
    void leave_key_bytes_unread(SerialPort& port) {
        line_.send(kKeyB);
        uint8_t byte = 0;
        ASSERT_EQ(port.read_byte(byte), 1u);
        EXPECT_EQ(byte, kKeyB[0]);
    }

    Line line_;
};

TEST_F(PortClearingTest, ATrailerReadLeavesNoKeyInThePort) {
    context().port = line_.open_port();
    ASSERT_TRUE(context().port);
    // The answer comes twice in one burst: the second copy stays buffered
    // behind the first until the exchange's purge.
    std::thread reader([&] {
        line_.receive(7);  // 60 03 32 00 07 BCC 03
        Bytes twice = trailer_answer();
        const Bytes again = trailer_answer();
        twice.insert(twice.end(), again.begin(), again.end());
        line_.send(twice);
    });
    char out[33] = {};
    const int32_t result = readblock_h(0, 7, out);
    reader.join();
    ASSERT_EQ(result, 0);
    EXPECT_STREQ(out + 20, "C75E912AD368") << "the caller gets key B";
    SerialPort* port = context().port.get();
    EXPECT_FALSE(holds_key_run(port, block_size(port))) << "after the exchange";
}

TEST_F(PortClearingTest, CloseAndDestructionClearWhatThePortHolds) {
    std::unique_ptr<SerialPort> closed = line_.open_port();
    ASSERT_TRUE(closed);
    leave_key_bytes_unread(*closed);
    EXPECT_TRUE(closed->close());
    EXPECT_FALSE(holds_key_run(closed.get(), block_size(closed.get()))) << "after close";
    closed.reset();

    // Destroyed without a close first; the block is searched after the
    // destructor has run and before it is freed.
    std::unique_ptr<SerialPort> open = line_.open_port();
    ASSERT_TRUE(open);
    leave_key_bytes_unread(*open);
    SerialPort* port = open.release();
    const std::size_t size = block_size(port);
    port->~SerialPort();
    EXPECT_FALSE(holds_key_run(port, size)) << "after destruction";
    ::operator delete(static_cast<void*>(port));
}

}  // namespace
}  // namespace icrw::testing
