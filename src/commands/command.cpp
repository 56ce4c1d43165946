// The shared command road: operation code, argument order, template,
// exchange, status byte, data copy.
#include "commands/command.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "convert/hex.h"
#include "core/card_track.h"
#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "protocol/bytes.h"
#include "protocol/frame.h"
#include "transport/exchange.h"

namespace icrw {

namespace {
// Command and response texts are frames as hex text, two characters a
// byte: "60" LEN, the command or status byte, then the data; a response
// text ends in the two characters of its BCC.
constexpr std::size_t kCodeChar = 2 * protocol::kCodeOffset;
constexpr std::size_t kDataChar = 2 * protocol::kDataOffset;
constexpr std::size_t kResponseOverhead = kDataChar + 2;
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
    if (text.size() < kResponseOverhead) return text.substr(0, 0);
    return text.substr(kDataChar, text.size() - kResponseOverhead);
}

uint8_t Answer::status_byte() const {
    // An answer too short to carry a status byte can only come from a cut
    // attempt; its missing characters decode as NUL characters would.
    const std::string_view text = response_text();
    char pair[2] = {'\0', '\0'};
    if (text.size() >= kCodeChar + 2) std::memcpy(pair, text.data() + kCodeChar, 2);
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
    return static_cast<int32_t>(protocol::le32(bytes));
}

Answer::~Answer() {
    if (!carried_secret_) return;
    ReaderContext& ctx = context();
    wipe_secret(ctx.command_text, sizeof ctx.command_text);
    wipe_secret(ctx.send_buffer, sizeof ctx.send_buffer);
    wipe_secret(ctx.receive_buffer, sizeof ctx.receive_buffer);
    wipe_secret(ctx.scratch, sizeof ctx.scratch);
}

void wipe_secret(void* bytes, std::size_t n) {
    // Volatile stores are observable behaviour: no optimiser removes them,
    // as it may remove a memset of memory that is not read again.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

namespace {

// Where the data of a request are formatted, after its head, and how many
// characters they may take.
char* request_data() { return context().command_text + kDataChar; }
constexpr std::size_t kRequestDataRoom = kCommandTextSize - kDataChar;

// Writes the head of a request of command byte `code` whose data, n
// characters (negative when they did not format), stand after it. False
// when the data do not fit, are not whole bytes or do not have the
// command's size: the command text is then wiped, as it may hold a key.
bool finish_request(uint8_t code, int n) {
    ReaderContext& ctx = context();
    const protocol::Command* const command = protocol::find_command(code);
    const auto chars = static_cast<std::size_t>(n);
    if (n < 0 || chars >= kRequestDataRoom || chars % 2 != 0 || command == nullptr ||
        !protocol::request_size_fits(*command, chars / 2)) {
        wipe_secret(ctx.command_text, sizeof ctx.command_text);
        return false;
    }
    char head[kDataChar + 1];
    std::snprintf(head, sizeof head, "%02X%02X%02X", protocol::kStartByte, static_cast<unsigned>(chars / 2 + 1), code);
    std::memcpy(ctx.command_text, head, kDataChar);
    return true;
}

// The secret bytes the catalogue gives a composed request, by its command
// byte and its first data bytes (key mode and block number).
protocol::Secrets secrets_in(const char* command_text) {
    constexpr std::size_t kHeadBytes = 3;
    const std::size_t length = strnlen(command_text, kCommandTextSize);
    if (length < kCodeChar + 2) return {};
    uint8_t head[kHeadBytes] = {};
    const std::size_t n = std::min((length - kCodeChar) / 2, kHeadBytes);
    hex_decode(command_text + kCodeChar, n, head);
    return protocol::secrets_of(head[0], std::span<const uint8_t>(head + 1, n - 1));
}

// Runs the exchange of a request composed from the catalogue, which gives
// its secret bytes; a request that was not composed (its data did not fit
// or did not have the command's size) is refused unsent with ST_PARAM1.
Answer exchange_request(uint8_t code, bool composed) {
    if (!composed) return Answer(icrw::report_status(ST_PARAM1), false);
    const protocol::Secrets secrets = secrets_in(context().command_text);
    const bool secret = !secrets.empty();
    // A closing library fails the exchange as a closed port does; a refused
    // request is wiped as a sent one is, as it may hold a key.
    if (const int32_t refused = session_refusal(ST_WRITE_TIMEOUT)) return Answer(icrw::report_status(refused), secret);
    const int32_t result = exchange_frame(secrets);
    // Kept for icrw_last_reader_status: the status byte of the calling
    // thread's last validated answer (read through an Answer that wipes
    // nothing, before the returned one owns the buffers).
    // The card record follows the answer too, for the waits for a card.
    if (result == 0) {
        const Answer plain(result, false);
        const uint8_t status = plain.status_byte();
        thread_state().reader_status = status;
        if (const CardTrackRow* row = card_track_row(code))
            card_track_answer(context().card, *row, status, plain.data_text());
    }
    return Answer(result, secret);
}

}  // namespace

Answer transact(uint8_t code, const char* data_format, ...) {
    va_list args;
    va_start(args, data_format);
    const int n = std::vsnprintf(request_data(), kRequestDataRoom, data_format, args);
    va_end(args);
    return exchange_request(code, finish_request(code, n));
}

Answer transact(uint8_t code) {
    request_data()[0] = '\0';
    return exchange_request(code, finish_request(code, 0));
}

}  // namespace icrw
