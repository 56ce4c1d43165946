// Input reader, fuzz port, buffers and checks of the fuzz targets.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/context.h"
#include "icrw/icrw.h"

namespace icrw::fuzz {

namespace {

// With the 4 bytes of overhead this limits LEN to 253, since 253 + 4 = 257.
constexpr std::size_t kMaxFrameSize = 257;  // a command text of 510 characters, BCC, end byte
constexpr std::size_t kFrameOverhead = 4;   // start byte, LEN, BCC, end byte

// Set by begin_input and cleared by end_input; the port factory reads its record bytes through it,
// so the Input must outlive that span.
Input* g_input = nullptr;

struct TraceFolder {
    std::string folder;
    std::string file;
    std::string missing;
    TraceFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "icrw-fuzz-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so `pattern` is the folder's path
        // only after this call.
        check(mkdtemp(pattern.data()) != nullptr, "a private temporary folder for the trace file");
        folder = pattern;
        file = folder + "/trace";
        // Nothing here creates the folder `missing`, so a trace can't be opened at this path.
        missing = folder + "/missing/trace";
    }
    ~TraceFolder() {
        // The file goes first because rmdir removes only an empty folder.
        unlink(file.c_str());
        rmdir(folder.c_str());
    }
};

// Made on first use and kept until the process exits, so all inputs of a run share one folder.
TraceFolder& trace_folder() {
    static TraceFolder folder;
    return folder;
}

}  // namespace

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "icrw fuzz check failed: %s\n", what);
    __builtin_trap();
}

uint16_t Input::uint16() {
    // The high byte is read in its own statement because C++ leaves the order of the operands of |
    // open; 12 34 must give 0x1234.
    const uint8_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
}

int32_t Input::int32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return static_cast<int32_t>(v);
}

std::string Input::bytes(std::size_t n) {
    // Clamps to what is left: with 10 bytes, 8 used and n = 5, two are returned.
    const std::size_t left = size_ - (used_ < size_ ? used_ : size_);
    const std::size_t take = n < left ? n : left;
    std::string out(reinterpret_cast<const char*>(data_ + used_), take);
    used_ += take;
    return out;
}

void check_frame(const uint8_t* frame, std::size_t n) {
    // The size comes first, as the later checks index from both ends of the frame. For 60 01 E0 81
    // 03, LEN 1 + 4 is 5 and 60 ^ 01 ^ E0 is 81.
    check(n >= kFrameOverhead, "a frame holds at least start byte, LEN, BCC and end byte");
    check(n <= kMaxFrameSize, "a frame holds at most 257 bytes");
    check(frame[0] == 0x60, "a frame begins with the start byte 60");
    check(static_cast<std::size_t>(frame[1]) + kFrameOverhead == n, "the LEN byte agrees with the frame's length");
    uint8_t bcc = 0;
    for (std::size_t i = 0; i + 2 < n; ++i) bcc ^= frame[i];
    check(frame[n - 2] == bcc, "the BCC is the XOR of the bytes before it");
    check(frame[n - 1] == 0x03, "a frame ends with the end byte 03");
}

bool FuzzPort::read_line_settings(LineSettings& settings) {
    settings.speed = speed_;
    return true;
}

bool FuzzPort::write_line_settings(const LineSettings& settings) {
    speed_ = settings.speed;
    return true;
}

std::size_t FuzzPort::write(const uint8_t* data, std::size_t n) {
    // The frame is checked before the input picks the outcome, so a write that comes back short is
    // checked too.
    check_frame(data, n);
    const uint8_t count = input_.byte();
    if (count == kShortWrite) return n - 1;
    // Replaces whatever was unread of the previous answer. A record 02 AA BB makes AA BB readable;
    // at the input's end the count reads as 0, which is silence.
    readable_ = input_.bytes(count);
    next_ = 0;
    return n;
}

std::size_t FuzzPort::read_byte(uint8_t& byte) {
    if (next_ >= readable_.size()) return 0;
    byte = static_cast<uint8_t>(readable_[next_++]);
    return 1;
}

void begin_input(Input& input, bool port_open, bool trace_on) {
    context_reset_for_tests();
    g_input = &input;
    // Once the input is used up the record byte reads as 0, so the device opens.
    serial_set_factory([](const Device&) -> std::unique_ptr<SerialPort> {
        // A record byte decides whether the device opens at all.
        if (g_input->byte() % 8 == 7) return nullptr;
        return std::make_unique<FuzzPort>(*g_input);
    });
    if (port_open) context().port = std::make_unique<FuzzPort>(input);
    if (trace_on) check(enterdebug(trace_path(), 1) == 0, "the trace opens in the private folder");
}

void end_input() {
    // The port goes while its Input is still set, and the factory before g_input, so no factory
    // remains that would use a null pointer.
    context_reset_for_tests();
    serial_set_factory({});
    g_input = nullptr;
}

void detach_port() {
    if (context().port) context().port->close();
    context().port.reset();
}

const char* trace_path() { return trace_folder().file.c_str(); }
const char* missing_trace_path() { return trace_folder().missing.c_str(); }

void check_counters_clear() {
    check(context().resend_counter == 0 && context().nak_counter == 0,
          "the retry counters are 0 outside the exchange");
}

void check_result(int32_t result) {
    check(result == 0 || result == 1 || result == -1, "a result of 0, 1 or -1");
}

// Size 0 gives a block of no bytes that is still not null, unlike null().
Buffer::Buffer(std::size_t size) : data_(new char[size]), size_(size) {
    std::memset(data_.get(), kFill, size);
}

Buffer Buffer::text(const std::string& content) {
    Buffer b(content.size() + 1);
    std::memcpy(b.data_.get(), content.data(), content.size());
    b.data_[content.size()] = '\0';
    return b;
}

Buffer Buffer::bytes(const std::string& content) {
    Buffer b(content.size());
    std::memcpy(b.data_.get(), content.data(), content.size());
    return b;
}

void Buffer::check_text_or_untouched(const char* what) const {
    // One NUL anywhere is enough to pass; without it a single byte other than the marker fails, so
    // "AZZZ" in 4 bytes is caught and "ZZZZ" is not.
    if (is_null() || std::memchr(data_.get(), '\0', size_) != nullptr) return;
    for (std::size_t i = 0; i < size_; ++i) check(data_[i] == kFill, what);
}

}  // namespace icrw::fuzz
