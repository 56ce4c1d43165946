// The telnet codec of the RFC 2217 line: what the library sends to a serial
// device server and what it makes of the server's stream.
//
// Portable and free of sockets: the network port feeds it the bytes it
// received and sends what it produces, and the unit tests drive it with
// scripted byte streams.
//
// Outgoing: data bytes with IAC (0xFF) doubled, the COM-PORT-OPTION
// commands (each an IAC SB 44 ... IAC SE, its value bytes escaped too) and
// the opening offers (WILL COM-PORT-OPTION, WILL and DO BINARY).
//
// Incoming: data bytes with IAC IAC taken back to one 0xFF, the option
// negotiation answered (BINARY, SUPPRESS-GO-AHEAD and COM-PORT-OPTION are
// agreed to, anything else is refused once per connection, and nothing is
// answered twice, so two telnet ends cannot loop), the server's answers to the line-setting
// and purge commands recorded, and every other command and notification
// skipped. After a purge request the data bytes that come before the
// server's PURGE-DATA answer are dropped: they had left the server before
// it purged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace icrw::rfc2217 {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers a
// command with its code plus kServerOffset.
enum Command : uint8_t {
    kSetBaudrate = 1,
    kSetDatasize = 2,
    kSetParity = 3,
    kSetStopsize = 4,
    kSetControl = 5,
    kPurgeData = 12,
};
inline constexpr uint8_t kServerOffset = 100;

// Values of the commands the library sends.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kParityOdd = 2;
inline constexpr uint8_t kParityEven = 3;
inline constexpr uint8_t kControlNoFlowControl = 1;
inline constexpr uint8_t kPurgeBothBuffers = 3;

// Room the encoders need: a command with a 4-byte value, every byte of it
// escaped; the opening offers.
inline constexpr std::size_t kMaxCommandSize = 3 + 1 + 2 * 4 + 2;
inline constexpr std::size_t kOpeningSize = 9;

// Writes n data bytes to out (room for 2 * n), IAC doubled; returns the
// bytes written.
std::size_t escape_data(const uint8_t* data, std::size_t n, uint8_t* out);

// Writes a COM-PORT-OPTION command with a value of value_size bytes (1 or
// 4, most significant first) to out (kMaxCommandSize); returns its size.
std::size_t encode_command(Command command, uint32_t value, std::size_t value_size, uint8_t* out);

// Whether the server agreed to COM-PORT-OPTION.
enum class ComPort { unknown, agreed, refused };

class Decoder {
public:
    // Writes the opening offers to out (kOpeningSize) and counts them as
    // made, so that the server's agreement is not answered again; returns
    // their size.
    std::size_t opening(uint8_t* out);

    // Decodes n received bytes in place: the data bytes among them end up
    // at the front of bytes, in order; returns their count.
    std::size_t take(uint8_t* bytes, std::size_t n);

    // Negotiation answers waiting to be sent; sent ones are forgotten with
    // clear_replies.
    const uint8_t* replies() const { return replies_.data(); }
    std::size_t reply_size() const { return reply_size_; }
    void clear_replies() { reply_size_ = 0; }

    ComPort com_port() const { return com_port_; }

    // A purge request has gone out: data is dropped until its answer.
    void expect_purge_answer() { ++purges_pending_; }
    unsigned purges_pending() const { return purges_pending_; }
    // The answers owed will not come: data is kept again.
    void forget_purges() { purges_pending_ = 0; }

    // The server's answer to a line-setting command since forget_answer.
    bool answered(Command command) const { return answers_[command].seen; }
    uint32_t answer_value(Command command) const { return answers_[command].value; }
    void forget_answer(Command command) { answers_[command] = {}; }

    // Back to the state of a new connection.
    void reset() { *this = Decoder(); }

private:
    enum class State { data, iac, negotiation, subnegotiation, subnegotiation_iac };

    void negotiate(uint8_t verb, uint8_t option);
    void end_subnegotiation();
    void reply(uint8_t verb, uint8_t option);
    void refuse_once(uint8_t verb, uint8_t option);

    struct Answer {
        bool seen = false;
        uint32_t value = 0;
    };
    // What each side has agreed to: we_will_ for our side, we_do_ for the
    // server's, by option code.
    std::array<bool, 256> we_will_{};
    std::array<bool, 256> we_do_{};
    // The options refused so far, each refused once: WONT sent, DONT sent.
    std::array<bool, 256> wont_sent_{};
    std::array<bool, 256> dont_sent_{};
    State state_ = State::data;
    uint8_t verb_ = 0;
    // The start of a subnegotiation: its option, the command and up to four
    // value bytes; the rest of a longer one (a signature) is skipped.
    std::array<uint8_t, 6> sub_{};
    std::size_t sub_size_ = 0;
    bool sub_overflow_ = false;
    std::array<Answer, kPurgeData + 1> answers_{};
    unsigned purges_pending_ = 0;
    ComPort com_port_ = ComPort::unknown;
    // Each received command makes at most 3 bytes of answer; a burst beyond
    // this room is dropped, which only a hostile server would send.
    std::array<uint8_t, 768> replies_{};
    std::size_t reply_size_ = 0;
};

}  // namespace icrw::rfc2217
