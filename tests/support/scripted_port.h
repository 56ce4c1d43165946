// A scripted serial port for unit tests.
//
// It records every frame the library writes and answers each write with the
// next scripted answer (bytes that become readable, possibly none: silence),
// or, once the script is used up, with what a responder function returns.
// The script object outlives the port, so a test can inspect it after the
// library has closed the port.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace icrw::testing {

using Bytes = std::vector<uint8_t>;

// Bytes of a hex text ("60 01 36" or "600136"; spaces ignored).
Bytes bytes_of(const std::string& hex);
// The frame of a command or response text: its bytes, BCC and end byte.
Bytes frame_of(const std::string& hex);
// Hex text of bytes, upper case, no spaces.
std::string hex_of(const Bytes& bytes);

struct Script {
    std::vector<Bytes> written;             // every frame written, in order
    std::deque<Bytes> answers;              // one per write, in order
    std::function<Bytes(const Bytes& frame, int32_t speed)> responder;  // after the answers
    std::deque<uint8_t> readable;           // bytes the next reads return
    int32_t speed = 0;                      // last speed written to the port
    std::vector<int32_t> speeds_applied;
    int purges = 0;
    int reads = 0;
    bool closed = false;
    int opens = 0;
    // Failure injection.
    bool refuse_open = false;
    bool refuse_queues = false;
    bool refuse_read_settings = false;
    std::function<bool(int32_t speed)> refuse_speed;
    bool refuse_timeouts = false;
    bool refuse_close = false;
    std::size_t write_limit = SIZE_MAX;     // a write takes at most this many bytes
    int32_t last_open_port = 0;
    bool speed_unknown = false;             // a line whose far end sets the speed
};

class ScriptedPort final : public SerialPort {
public:
    explicit ScriptedPort(std::shared_ptr<Script> script) : s_(std::move(script)) {}
    bool set_queue_sizes(std::size_t, std::size_t) override { return !s_->refuse_queues; }
    bool read_line_settings(LineSettings& settings) override;
    bool write_line_settings(const LineSettings& settings) override;
    bool set_timeouts(const Timeouts&) override { return !s_->refuse_timeouts; }
    void purge(PurgeScope) override;
    std::size_t write(const uint8_t* data, std::size_t n) override;
    std::size_t read_byte(uint8_t& byte) override;
    bool close() override;
    bool speed_is_known() const override { return !s_->speed_unknown; }

private:
    std::shared_ptr<Script> s_;
};

// Installs a factory that opens scripted ports on `script` (all numbers).
void install_scripted_factory(const std::shared_ptr<Script>& script);
// Puts a scripted port into the context as if open_reader had opened it.
void attach_scripted_port(const std::shared_ptr<Script>& script);

}  // namespace icrw::testing
