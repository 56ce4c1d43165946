// The shared command road: operation code, argument order, template,
// exchange, status byte, data copy.
#include "commands/command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "convert/hex.h"
#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "transport/exchange.h"

namespace icrw {

namespace {
// Response text: "60" LEN STATUS data... BCC; the data start at character 6
// and the last two characters are the BCC.
constexpr std::size_t kStatusOffset = 4;
constexpr std::size_t kDataOffset = 6;
constexpr std::size_t kFrameOverhead = 8;
constexpr std::size_t kValueChars = 8;
}  // namespace

void begin_command(int32_t operation_code) { context().operation_code = operation_code; }

std::string_view Answer::response_text() const {
    const char* text = context().receive_buffer;
    return {text, strnlen(text, kReceiveBufferSize)};
}

std::string_view Answer::data_text() const {
    const std::string_view text = response_text();
    // Empty, but still pointing into the buffer: the copies pass data() to
    // memcpy, which a null pointer must never reach, even for 0 bytes.
    if (text.size() < kFrameOverhead) return text.substr(0, 0);
    return text.substr(kDataOffset, text.size() - kFrameOverhead);
}

uint8_t Answer::status_byte() const {
    // An answer too short to carry a status byte can only come from a cut
    // attempt; its missing characters decode as NUL characters would.
    const std::string_view text = response_text();
    char pair[2] = {'\0', '\0'};
    if (text.size() >= kStatusOffset + 2) std::memcpy(pair, text.data() + kStatusOffset, 2);
    uint8_t status = 0;
    hex_decode(pair, 1, &status);
    return status;
}

int32_t Answer::report_status() const { return icrw::report_status(status_byte()); }

int32_t Answer::outcome() const { return *this ? report_status() : rereport_status(); }

void Answer::copy_data(char* out, std::size_t max_chars) const {
    const std::string_view data = data_text();
    const std::size_t n = data.size() < max_chars ? data.size() : max_chars;
    std::memcpy(out, data.data(), n);
    out[n] = '\0';
}

void Answer::copy_fixed(char* out, std::size_t n) const {
    const std::string_view data = data_text();
    const std::size_t have = data.size() < n ? data.size() : n;
    std::memcpy(out, data.data(), have);
    std::memset(out + have, 0, n - have + 1);
}

int32_t Answer::value_le() const {
    char field[kValueChars + 1];
    copy_fixed(field, kValueChars);
    uint8_t bytes[4] = {};
    hex_decode(field, strnlen(field, kValueChars) / 2, bytes);
    const uint32_t v = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                       static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return static_cast<int32_t>(v);
}

Answer transact(const char* format, ...) {
    ReaderContext& ctx = context();
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(ctx.command_text, kCommandTextSize, format, args);
    va_end(args);
    // Every command bounds its arguments before composing, so a text that
    // does not fit means a bug; it must still never reach the line cut short.
    if (n < 0 || static_cast<std::size_t>(n) >= kCommandTextSize) {
        ctx.command_text[0] = '\0';
        return Answer(icrw::report_status(ST_PARAM1));
    }
    const Answer answer(exchange_frame());
    // Kept for icrw_last_reader_status: the status byte of the calling
    // thread's last validated answer.
    if (answer) thread_state().reader_status = answer.status_byte();
    return answer;
}

}  // namespace icrw
