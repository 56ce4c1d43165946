// Fuzz target: arbitrary host bytes into the simulator's frame reader and
// command dispatcher (Session over Reader, as icrw-sim runs them).
//
// Input layout: one byte of set-up (bit 0 no card, bit 1 faults on, bit 2
// log on, bits 4-5 noise length), then chunks, each a header byte (bits 0-5
// length, bit 6 sent at the wrong line speed, bit 7 quiet line first) and
// its bytes. Besides the sanitizers' checks, every answer must be one whole
// frame whose LEN matches its size, after no noise or noise of the set-up's
// length, with a good BCC unless bad BCCs are being injected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "sim/card.h"
#include "sim/frame.h"
#include "sim/reader.h"
#include "sim/session.h"

namespace {

class CheckingLine final : public sim::Line {
public:
    CheckingLine(std::size_t noise, bool bcc_may_be_bad) : noise_(noise), bcc_may_be_bad_(bcc_may_be_bad) {}

    void send(std::span<const uint8_t> bytes) override {
        // Noise comes only once the faults have started, and never holds the
        // start byte, so a leading start byte means an answer without noise.
        const std::size_t noise = !bytes.empty() && bytes[0] == sim::kStartByte ? 0 : noise_;
        if (bytes.size() < noise + sim::kFrameOverhead + 1) std::abort();
        const std::span<const uint8_t> frame = bytes.subspan(noise);
        if (frame[0] != sim::kStartByte || frame.size() != std::size_t{frame[1]} + sim::kFrameOverhead ||
            frame.back() != sim::kEndByte || frame.size() > sim::kMaxFrameSize)
            std::abort();
        for (const uint8_t b : bytes.first(noise))
            if (b == sim::kStartByte) std::abort();
        if (!bcc_may_be_bad_ && sim::frame_bcc(frame.first(frame.size() - 2)) != frame[frame.size() - 2])
            std::abort();
    }
    void set_speed(int32_t bits_per_second) override {
        if (bits_per_second != 9600 && bits_per_second != 19200 && bits_per_second != 38400 &&
            bits_per_second != 115200)
            std::abort();
    }

private:
    std::size_t noise_;
    bool bcc_may_be_bad_;
};

constexpr uint8_t kLengthMask = 0x3F;
constexpr uint8_t kWrongSpeed = 0x40;
constexpr uint8_t kQuietFirst = 0x80;
constexpr int32_t kElsewhere = 1200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t setup = data[0];
    const bool faults_on = (setup & 0x02) != 0;
    sim::Faults faults;
    if (faults_on) faults = {.after = 1, .ignore = 1, .e0 = 2, .bad_bcc = 2, .noise = (setup >> 4) & 0x03u};
    std::size_t logged = 0;
    sim::LogSink log;
    if ((setup & 0x04) != 0) log = [&logged](const std::string& line) { logged += line.size(); };

    sim::Reader reader(sim::card_default(), {sim::kDefaultSpeed, (setup & 0x01) == 0, false});
    sim::Session session(reader, faults, log);
    CheckingLine line(faults.noise, faults_on);

    std::size_t i = 1;
    while (i < size) {
        const uint8_t header = data[i++];
        const std::size_t n = std::min<std::size_t>(header & kLengthMask, size - i);
        if ((header & kQuietFirst) != 0) session.line_idle();
        const int32_t host_speed = (header & kWrongSpeed) != 0 ? kElsewhere : reader.speed();
        session.receive({data + i, n}, host_speed, line);
        i += n;
    }
    return 0;
}
