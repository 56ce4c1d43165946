// The shared command road: operation code, argument order, the request
// composed as bytes from the catalogue row, exchange, status byte, copies
// out.
#include "commands/command.h"

#include <algorithm>
#include <cstring>

#include "convert/hex.h"
#include "core/card_track.h"
#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "protocol/bytes.h"
#include "protocol/frame.h"

namespace icrw {

namespace {

constexpr std::size_t kValueBytes = 4;
// The digits a request's data may take: the room of a command text of 512
// characters behind its six-character head, less its NUL. Data end in
// whole bytes, so at most 252 of them, LEN 253.
constexpr std::size_t kMaxDataNibbles = kCommandTextSize - 2 * protocol::kDataOffset - 1;
static_assert(kMaxDataNibbles / 2 + protocol::kDataOffset <= sizeof(ExchangeBuffer::request) - 2);

// Writes a request's data nibble by nibble behind its frame head.
class DataWriter {
public:
    explicit DataWriter(uint8_t* data) : data_(data) {}

    void nibble(uint8_t value) {
        if (nibbles_ >= kMaxDataNibbles) {
            overflow_ = true;
            return;
        }
        uint8_t& byte = data_[nibbles_ / 2];
        byte = nibbles_ % 2 == 0 ? static_cast<uint8_t>(value << 4) : static_cast<uint8_t>(byte | value);
        ++nibbles_;
    }
    void number(int64_t value, int width) {
        const int bytes = width < 0 ? -width : width;
        const int64_t limit = int64_t{1} << (8 * bytes);
        // A number that does not fit its field would need more digits than
        // the field holds; it is refused.
        if (value < 0 || value >= limit) overflow_ = true;
        for (int i = 0; i < bytes; ++i) {
            const int shift = 8 * (width < 0 ? i : bytes - 1 - i);
            nibble(static_cast<uint8_t>((value >> (shift + 4)) & 0x0F));
            nibble(static_cast<uint8_t>((value >> shift) & 0x0F));
        }
    }
    void bytes(const unsigned char* bytes, std::size_t length) {
        for (std::size_t i = 0; i < length && !overflow_; ++i) number(bytes[i], 1);
    }
    void text(const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length && !overflow_; ++i) nibble(hex_nibble(static_cast<unsigned char>(text[i])));
    }

    // The whole bytes written; nothing when the data overflowed or end in
    // half a byte.
    std::optional<std::size_t> size() const {
        if (overflow_ || nibbles_ % 2 != 0) return std::nullopt;
        return nibbles_ / 2;
    }

private:
    uint8_t* data_;
    std::size_t nibbles_ = 0;
    bool overflow_ = false;
};

}  // namespace

Field Field::hex(const char* text) { return Field(text, std::strlen(text)); }
Field Field::hex(const char* text, std::size_t n) { return Field(text, strnlen(text, n)); }
Field Field::bytes(const unsigned char* bytes, std::size_t n) { return Field(bytes, n); }

void begin_command(int32_t operation_code) { context().operation_code = operation_code; }

bool Answer::compose(const protocol::Command& command, std::initializer_list<Field> data) {
    DataWriter writer(buffer_.request + protocol::kDataOffset);
    for (const Field& field : data) {
        if (field.is_text()) writer.text(field.text(), field.length());
        else if (field.is_bytes()) writer.bytes(field.raw(), field.length());
        else writer.number(field.value(), field.width());
    }
    const std::optional<std::size_t> size = writer.size();
    if (!size || !protocol::request_size_fits(command, *size)) return false;
    buffer_.request[0] = protocol::kStartByte;
    buffer_.request[protocol::kLenOffset] = static_cast<uint8_t>(*size + 1);
    buffer_.request[protocol::kCodeOffset] = command.code;
    buffer_.request_size = protocol::kDataOffset + *size;
    return true;
}

Answer::Answer(const protocol::Command* command, std::initializer_list<Field> data) {
    if (command == nullptr || !compose(*command, data)) {
        // What was written may be part of a key.
        wipe_secret(&buffer_, sizeof buffer_);
        result_ = icrw::report_status(ST_PARAM1);
        return;
    }
    run_exchange();
}

void Answer::run_exchange() {
    // Key mode and block number, when the request has them, choose the
    // catalogue's layouts.
    const std::size_t head = std::min<std::size_t>(buffer_.request_size - protocol::kDataOffset, 2);
    const protocol::Secrets secrets = protocol::secrets_of(
        buffer_.request[protocol::kCodeOffset], std::span<const uint8_t>(buffer_.request + protocol::kDataOffset, head));
    carried_secret_ = !secrets.empty();
    // A closing library fails the exchange as a closed port does; a refused
    // request is wiped as a sent one is, as it may hold a key.
    if (const int32_t refused = session_refusal(ST_WRITE_TIMEOUT)) {
        result_ = icrw::report_status(refused);
        return;
    }
    // The command byte, before a repeat request takes its place.
    const uint8_t code = buffer_.request[protocol::kCodeOffset];
    result_ = exchange_frame(buffer_, secrets);
    if (result_ != 0) return;
    status_ = buffer_.answer[protocol::kCodeOffset];
    // Kept for icrw_last_reader_status: the status byte of the calling
    // thread's last validated answer.
    thread_record().reader_status = status_;
    // The card record follows the answer too, for the waits for a card.
    if (const CardTrackRow* row = card_track_row(code)) track_card(*row);
}

void Answer::track_card(const CardTrackRow& row) const {
    // The record keeps a serial number as hex text: only an open's answer
    // of a serial number's size is read for it.
    char serial[kSerialTextSize] = {};
    const std::span<const uint8_t> bytes = data();
    const bool serial_sized = row.effect == CardEffect::opened && 2 * bytes.size() == kSerialTextSize - 1;
    if (serial_sized) hex_encode(bytes.data(), bytes.size(), serial);
    card_track_answer(context().card, row, status_, std::string_view(serial, serial_sized ? kSerialTextSize - 1 : 0));
}

Answer::~Answer() {
    if (carried_secret_) wipe_secret(&buffer_, sizeof buffer_);
}

std::span<const uint8_t> Answer::data() const {
    // Start byte, LEN, status byte before the data, the BCC after.
    constexpr std::size_t kAround = protocol::kDataOffset + 1;
    const std::size_t n = buffer_.answer_size;
    if (n < kAround) return {buffer_.answer, 0};
    return {buffer_.answer + protocol::kDataOffset, n - kAround};
}

int32_t Answer::report_status() const { return icrw::report_status(status_); }

int32_t Answer::outcome() const { return *this ? report_status() : rereport_status(); }

void Answer::copy_data(char* out, std::size_t max_chars) const {
    const std::span<const uint8_t> bytes = data();
    const std::size_t chars = std::min(2 * bytes.size(), max_chars);
    // An odd limit cuts the last byte's second digit: out holds max_chars
    // characters and a NUL, which takes its place.
    hex_encode(bytes.data(), (chars + 1) / 2, out);
    out[chars] = '\0';
}

void Answer::copy_fixed(char* out, std::size_t n) const {
    const std::span<const uint8_t> bytes = data();
    const std::size_t chars = std::min(2 * bytes.size(), n);
    hex_encode(bytes.data(), (chars + 1) / 2, out);
    std::memset(out + chars, 0, n - chars + 1);
}

int32_t Answer::value_le() const {
    const std::span<const uint8_t> bytes = data();
    uint8_t value[kValueBytes] = {};
    std::memcpy(value, bytes.data(), std::min(bytes.size(), kValueBytes));
    return static_cast<int32_t>(protocol::le32(value));
}

void wipe_secret(void* bytes, std::size_t n) {
    // Volatile stores are observable behaviour: no optimiser removes them,
    // as it may remove a memset of memory that is not read again.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

Answer transact(uint8_t code, std::initializer_list<Field> data) { return Answer(protocol::find_command(code), data); }

}  // namespace icrw
