// The reader's side of the serial line: bytes in, answers out.
//
// Session feeds every byte from the host through the frame reader and hands
// each request to the Reader. It carries the protocol's retry rules (a bad
// BCC is answered with status E0, asking for the request again; the repeat
// request 60 01 E0 gets the last answer again), the line-speed rule (bytes
// sent while the host's line speed differs from the reader's are garbage to
// it), the injected faults and the frame log. Everything here is portable
// and takes any byte stream: main.cpp adds the POSIX line, the fuzz target
// feeds it arbitrary bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/frame.h"
#include "sim/reader.h"
#include "sim/rng.h"

namespace sim {

// Faults for tests and demonstrations. Requests are counted from the first
// frame received; the first `after` requests are served cleanly, then:
struct Faults {
    uint32_t after = 0;    // requests served before any fault applies
    uint32_t ignore = 0;   // the next N requests get no answer at all
    uint32_t e0 = 0;       // the next N answers are E0 (request not carried out)
    uint32_t bad_bcc = 0;  // the next N answers have a wrong BCC
    uint32_t noise = 0;    // bytes of noise before every answer
};

// Where answers go: the serial line, or a buffer in tests.
class Line {
public:
    virtual ~Line() = default;
    virtual void send(std::span<const uint8_t> bytes) = 0;
    // Called right after the answer to a line-speed request has been sent.
    virtual void set_speed(int32_t bits_per_second) = 0;
};

// One log line without its time stamp: "rx 60 01 36 57 03 | close reader".
using LogSink = std::function<void(const std::string&)>;

class Session {
public:
    Session(Reader& reader, Faults faults, LogSink log = {});

    // host_speed is the speed the host's end of the line is set to, or 0
    // when the line cannot tell (a real serial device, where a mismatch
    // garbles the bytes by itself).
    void receive(std::span<const uint8_t> bytes, int32_t host_speed, Line& line);

    // A partial frame waits for the rest of its bytes; after a quiet spell
    // of kIdleResetMs the caller drops it, so that a host that gave up on a
    // frame is understood again at its next request.
    static constexpr int kIdleResetMs = 200;
    bool partial() const { return frames_.partial(); }
    void line_idle();

    // New faults, counted from the next request on (the control line
    // "fault").
    void set_faults(const Faults& faults);
    const Faults& faults() const { return faults_; }
    // The card leaves the field once n more requests have been carried out
    // and answered (0: it stays).
    void remove_after(uint64_t n) { remove_after_ = n == 0 ? 0 : answered_ + n; }
    uint64_t requests() const { return requests_; }
    uint64_t answered() const { return answered_; }
    // A line for the log from outside the frames ("card removed").
    void note(const std::string& text) { log("--", {}, text); }

private:
    void on_frame(FrameEvent event, Line& line);
    void answer(uint8_t command, std::span<const uint8_t> request, const Answer& a, bool store, Line& line,
                const std::string& note);
    // secrets: key bytes to mask, as ranges of the frame's data, which
    // starts data_at bytes into bytes.
    void log(const char* direction, std::span<const uint8_t> bytes, const std::string& meaning,
             const std::vector<Reader::ByteRange>& secrets = {}, std::size_t data_at = 0);
    void flush_dropped();
    bool faulty() const { return requests_ - fault_base_ > faults_.after; }

    Reader& reader_;
    Faults faults_;
    LogSink log_;
    FrameReader frames_;
    Rng noise_;
    uint64_t requests_ = 0;
    uint64_t fault_base_ = 0;    // requests before the faults were set
    uint64_t answered_ = 0;      // requests carried out and answered
    uint64_t remove_after_ = 0;  // answered_ at which the card leaves
    std::vector<uint8_t> last_answer_;  // the frame a repeat request gets
    uint8_t last_command_ = 0;          // and the request it answered
    std::vector<uint8_t> last_request_;
    std::size_t dropped_ = 0;           // bytes not understood at a wrong speed
    int32_t dropped_speed_ = 0;
};

}  // namespace sim
