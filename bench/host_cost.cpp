// Host cost of the library's own work, without a line.
//
// An in-memory port answers every request at once, so what is timed is
// what the library adds to an exchange on a real line: composing the
// command text, the frame and its BCC, the byte-wise receive with its
// end-of-frame rule, the response text and the status report. The status
// query and the hex codec are timed on their own, the codec per KiB of hex
// text. scripts/bench.sh prints the medians next to the pty figures.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "platform/serial_port.h"

namespace {

constexpr std::size_t kBlockTextSize = 33;   // readblock_h's output: 32 characters and a NUL
constexpr std::size_t kMessageSize = 21;     // getwyicerror's documented minimum
constexpr std::size_t kCodecTextSize = 1024; // one KiB of hex text, hextoascii's limit

// A port whose line is a vector: a write makes the canned answer readable
// from its first byte, a purge discards whatever is left of it.
class MemoryPort final : public icrw::SerialPort {
public:
    explicit MemoryPort(std::vector<uint8_t> answer) : answer_(std::move(answer)) {}
    bool set_queue_sizes(std::size_t, std::size_t) override { return true; }
    bool read_line_settings(icrw::LineSettings&) override { return true; }
    bool write_line_settings(const icrw::LineSettings&) override { return true; }
    bool set_timeouts(const icrw::Timeouts&) override { return true; }
    void purge(icrw::PurgeScope) override { next_ = answer_.size(); }
    std::size_t write(const uint8_t*, std::size_t n) override {
        next_ = 0;
        return n;
    }
    std::size_t read_byte(uint8_t& byte) override {
        if (next_ >= answer_.size()) return 0;
        byte = answer_[next_++];
        return 1;
    }
    bool close() override { return true; }

private:
    std::vector<uint8_t> answer_;
    std::size_t next_ = 0;
};

// 60 11 01 <16 data bytes> BCC 03: status 1 and a block of data.
std::vector<uint8_t> read_block_answer() {
    std::vector<uint8_t> frame = {0x60, 0x11, 0x01};
    for (uint8_t i = 0; i < 16; ++i) frame.push_back(static_cast<uint8_t>(0x40 + i));
    uint8_t bcc = 0;
    for (uint8_t b : frame) bcc ^= b;
    frame.push_back(bcc);
    frame.push_back(0x03);
    return frame;
}

void attach_memory_port() {
    icrw::context_reset_for_tests();
    icrw::context().port = std::make_unique<MemoryPort>(read_block_answer());
}

void BM_ReadBlockExchange(benchmark::State& state) {
    attach_memory_port();
    std::array<char, kBlockTextSize> out{};
    if (readblock_h(0, 4, out.data()) != 0 || std::strcmp(out.data(), "404142434445464748494A4B4C4D4E4F") != 0) {
        state.SkipWithError("readblock_h did not read the canned block");
        return;
    }
    for (auto _ : state) {
        int32_t result = readblock_h(0, 4, out.data());
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out.data());
    }
    icrw::context_reset_for_tests();
}
BENCHMARK(BM_ReadBlockExchange);

// report_status as every command ends: a reader status byte under its
// operation code, looked up in that operation's message group.
void BM_ReportStatus(benchmark::State& state) {
    icrw::context_reset_for_tests();
    icrw::context().operation_code = icrw::OP_READ_BLOCK;
    for (auto _ : state) {
        int32_t result = icrw::report_status(1);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ReportStatus);

// The error query for a reader status byte (a message group row) and for a
// port message, which prints the port number.
void BM_Getwyicerror(benchmark::State& state) {
    icrw::context_reset_for_tests();
    icrw::context().operation_code = icrw::OP_READ_BLOCK;
    icrw::context().port_number = 7;
    icrw::report_status(static_cast<int32_t>(state.range(0)));
    std::array<char, kMessageSize> message{};
    for (auto _ : state) {
        int32_t number = getwyicerror(message.data());
        benchmark::DoNotOptimize(number);
        benchmark::DoNotOptimize(message.data());
    }
}
BENCHMARK(BM_Getwyicerror)->ArgName("status")->Arg(1)->Arg(icrw::ST_READ_TIMEOUT);

void BM_HexToAsciiPerKiB(benchmark::State& state) {
    std::array<char, kCodecTextSize + 1> text{};
    for (std::size_t i = 0; i < kCodecTextSize; ++i) text[i] = "0123456789abcdefABCDEF"[i % 22];
    std::array<unsigned char, kCodecTextSize / 2 + 1> bytes{};
    for (auto _ : state) {
        int32_t result = hextoascii(text.data(), bytes.data());
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCodecTextSize);
}
BENCHMARK(BM_HexToAsciiPerKiB);

void BM_AsciiToHexPerKiB(benchmark::State& state) {
    std::array<unsigned char, kCodecTextSize / 2> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37);
    std::array<char, kCodecTextSize + 1> text{};
    for (auto _ : state) {
        int32_t result = asciitohex(bytes.data(), static_cast<int32_t>(bytes.size()), text.data());
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCodecTextSize);
}
BENCHMARK(BM_AsciiToHexPerKiB);

}  // namespace

BENCHMARK_MAIN();
