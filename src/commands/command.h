// The road every reader and card command takes.
//
// Each export stores its operation code, tests its arguments in order,
// composes its request, runs the exchange, reads the reader status byte and
// copies out its data, then reports. This header is that road written once,
// so that an export reads like its description:
//
//     begin_command(OP_READ_BLOCK);
//     if (const auto refused = first_refusal({{is_key_mode(mode), ST_PARAM1}, ...}))
//         return report_status(*refused);
//     const Answer answer = transact(protocol::code::kReadBlock, {Field::byte(mode), Field::byte(block)});
//     if (!answer) return rereport_status();
//     answer.copy_fixed(out, kBlockTextLength);
//     return answer.report_status();
//
// A command that copies nothing out ends in one line:
//
//     return transact(protocol::code::kCloseCard).outcome();
//
// The road is bytes from end to end. The export gives the data of its
// request as fields: byte values, and the hex texts its caller passed,
// which are decoded straight into the request (hex exists only at the _h
// exports' edges: the caller's texts on the way in, the copies out of an
// Answer on the way back). The command byte names its row of the protocol
// catalogue, which gives the rest: the start byte, LEN, the data size the
// request must have, and the secret bytes of the request and of its
// answer. The request and the answer share one buffer of the call, inside
// the Answer; the trace writes the secret bytes as zero, and when an Answer
// that carried them goes out of scope, after the command has copied out
// what it needs, that one buffer is wiped, so that no key stays in the
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/arguments.h"
#include "core/card_track.h"
#include "protocol/catalogue.h"
#include "transport/exchange.h"

namespace icrw {

// Stores the operation code of the command under way, before any test.
void begin_command(int32_t operation_code);

// A piece of a request's data: a number in one, two or four bytes (most
// significant first), or a hex text of the caller's, decoded by the reader's
// digit rule (convert/hex.h) nibble by nibble, so that texts of odd length
// side by side decode as the whole they make.
class Field {
public:
    static constexpr Field byte(int64_t value) { return Field(value, 1); }
    static constexpr Field be16(int64_t value) { return Field(value, 2); }
    static constexpr Field be32(int64_t value) { return Field(value, 4); }
    // The text up to its NUL.
    static Field hex(const char* text);
    // At most n characters of the text, fewer when a NUL comes first.
    static Field hex(const char* text, std::size_t n);
    // A number in four bytes, least significant first.
    static constexpr Field le32(int64_t value) { return Field(value, -4); }
    // n bytes as they are: the byte forms' data.
    static Field bytes(const unsigned char* bytes, std::size_t n);

    bool is_text() const { return text_ != nullptr; }
    bool is_bytes() const { return bytes_ != nullptr; }
    const char* text() const { return text_; }
    const unsigned char* raw() const { return bytes_; }
    std::size_t length() const { return length_; }
    int64_t value() const { return value_; }
    // Bytes of a number; negative when it goes least significant first.
    int width() const { return width_; }

private:
    constexpr Field(int64_t value, int width) : value_(value), width_(width) {}
    Field(const char* text, std::size_t length) : text_(text), length_(length) {}
    Field(const unsigned char* bytes, std::size_t length) : length_(length), bytes_(bytes) {}

    int64_t value_ = 0;
    int width_ = 0;
    const char* text_ = nullptr;
    std::size_t length_ = 0;
    const unsigned char* bytes_ = nullptr;
};

// The request and answer of one command: composed, exchanged and held in
// one buffer of the call. An Answer is made by transact.
class Answer {
public:
    // Composes the request of the catalogue row `command` (null: a command
    // byte the catalogue lacks, which is refused) from `data` and runs the
    // exchange. Data of a size other than the row gives the command, or that
    // does not make whole bytes, is refused with ST_PARAM1 before anything
    // is sent.
    Answer(const protocol::Command* command, std::initializer_list<Field> data);
    ~Answer();
    // One owner: a copy would hold the key a second time.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    // True when the exchange returned a validated answer.
    explicit operator bool() const { return result_ == 0; }

    // The data bytes: between the status byte and the BCC.
    std::span<const uint8_t> data() const;
    std::size_t data_size() const { return data().size(); }
    // The reader status byte of a validated answer.
    uint8_t status_byte() const { return status_; }
    // Reports the reader status byte under the current operation code.
    int32_t report_status() const;
    // The closing report of a command that copies nothing out: a failed
    // exchange re-reported, else the reader status byte.
    int32_t outcome() const;

    // The data as hex text and a NUL, at most max_chars characters of it.
    void copy_data(char* out, std::size_t max_chars) const;
    // Fills a field of exactly n characters and a NUL: the data as hex text
    // first, zero bytes where the answer is shorter.
    void copy_fixed(char* out, std::size_t n) const;
    // The first four data bytes, least significant first; missing ones 0.
    int32_t value_le() const;

private:
    // Writes the request's frame head and data into the buffer; false when
    // the data do not fit, are not whole bytes or do not have the size of
    // the command's row.
    bool compose(const protocol::Command& command, std::initializer_list<Field> data);
    void run_exchange();
    void track_card(const CardTrackRow& row) const;

    ExchangeBuffer buffer_;
    int32_t result_ = 0;
    bool carried_secret_ = false;
    uint8_t status_ = 0;
};

// Composes the request of command byte `code` from its catalogue row and
// the data fields, and runs the exchange.
Answer transact(uint8_t code, std::initializer_list<Field> data = {});

// Zeroes n bytes in a way the compiler may not drop as a dead store: for
// the byte forms' work texts that held a key.
void wipe_secret(void* bytes, std::size_t n);

}  // namespace icrw
