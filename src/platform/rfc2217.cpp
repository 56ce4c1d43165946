// The telnet codec of the RFC 2217 line (see rfc2217.h).
#include "platform/rfc2217.h"

namespace icrw::rfc2217 {

namespace {

// Telnet marks commands with the byte 0xFF (IAC), so that value in data or in a command's value is
// sent twice. One input byte can therefore fill two output bytes, and out needs room for both.
std::size_t put_escaped(uint8_t byte, uint8_t* out) {
    out[0] = byte;
    if (byte != kIac) return 1;
    out[1] = kIac;
    return 2;
}

// The options the library takes part in, on either side.
bool supported(uint8_t option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead || option == kOptionComPort;
}

}  // namespace

std::size_t escape_data(const uint8_t* data, std::size_t n, uint8_t* out) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) k += put_escaped(data[i], out + k);
    return k;
}

// The value goes out high byte first, each byte escaped on its own: 9600 in four bytes becomes 00
// 00 25 80. With every value byte 0xFF, a four-byte value makes a frame of 14 bytes.
std::size_t encode_command(Command command, uint32_t value, std::size_t value_size, uint8_t* out) {
    std::size_t k = 0;
    out[k++] = kIac;
    out[k++] = kSb;
    out[k++] = kOptionComPort;
    out[k++] = command;
    for (std::size_t i = value_size; i-- > 0;) k += put_escaped(static_cast<uint8_t>(value >> (8 * i)), out + k);
    out[k++] = kIac;
    out[k++] = kSe;
    return k;
}

std::size_t Decoder::opening(uint8_t* out) {
    // Recorded as already offered, so that the server's agreeing DO or WILL changes nothing in
    // negotiate() and draws no second reply.
    we_will_[kOptionComPort] = we_will_[kOptionBinary] = we_do_[kOptionBinary] = true;
    const uint8_t offers[kOpeningSize] = {kIac, kWill, kOptionComPort, kIac, kWill, kOptionBinary,
                                           kIac, kDo,   kOptionBinary};
    for (std::size_t i = 0; i < kOpeningSize; ++i) out[i] = offers[i];
    return kOpeningSize;
}

// Decodes in place: kept never passes i, so a write cannot overwrite a byte still to be read. The
// state lives in the decoder between calls, so a sequence split across two receives continues
// where it stopped.
std::size_t Decoder::take(uint8_t* bytes, std::size_t n) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        switch (state_) {
            case State::data:
                if (b == kIac) {
                    state_ = State::iac;
                } else if (purges_pending_ == 0) {
                    bytes[kept++] = b;
                }
                break;
            case State::iac:
                state_ = State::data;
                if (b == kIac) {
                    // An escaped 0xFF is data too, and is dropped like the rest while a purge
                    // answer is owed.
                    if (purges_pending_ == 0) bytes[kept++] = b;
                } else if (b == kSb) {
                    state_ = State::subnegotiation;
                    sub_size_ = 0;
                    sub_overflow_ = false;
                } else if (b >= kWill) {
                    verb_ = b;
                    state_ = State::negotiation;
                }
                // Any other command (NOP, GA, DM, ...) carries nothing here.
                break;
            case State::negotiation:
                state_ = State::data;
                negotiate(verb_, b);
                break;
            case State::subnegotiation:
                if (b == kIac) {
                    state_ = State::subnegotiation_iac;
                } else if (sub_size_ < sub_.size()) {
                    // Bytes beyond the buffer are discarded but parsing goes on to IAC SE, so an
                    // oversized subnegotiation does not spill into the data.
                    sub_[sub_size_++] = b;
                } else {
                    sub_overflow_ = true;
                }
                break;
            case State::subnegotiation_iac:
                if (b == kSe) {
                    state_ = State::data;
                    end_subnegotiation();
                } else {
                    // IAC IAC is a 0xFF of the value; a lone IAC before any
                    // other byte is taken the same way rather than lost.
                    state_ = State::subnegotiation;
                    if (sub_size_ < sub_.size()) sub_[sub_size_++] = b;
                    else sub_overflow_ = true;
                }
                break;
        }
    }
    return kept;
}

// An accepted option is answered only when the request changes the recorded state; otherwise two
// ends confirming each other could loop forever. After opening(), DO COM-PORT-OPTION sends nothing
// and just sets com_port_ to agreed, which ends the port's wait.
void Decoder::negotiate(uint8_t verb, uint8_t option) {
    const bool ok = supported(option);
    switch (verb) {
        case kDo:
            if (ok && !we_will_[option]) reply(kWill, option);
            if (!ok) refuse_once(kWont, option);
            we_will_[option] = ok;
            if (option == kOptionComPort) com_port_ = ComPort::agreed;
            break;
        case kDont:
            if (we_will_[option]) reply(kWont, option);
            we_will_[option] = false;
            if (option == kOptionComPort) com_port_ = ComPort::refused;
            break;
        case kWill:
            if (ok && !we_do_[option]) reply(kDo, option);
            if (!ok) refuse_once(kDont, option);
            we_do_[option] = ok;
            break;
        case kWont:
            if (we_do_[option]) reply(kDont, option);
            we_do_[option] = false;
            break;
        default:
            break;
    }
}

void Decoder::end_subnegotiation() {
    if (sub_overflow_ || sub_size_ < 2 || sub_[0] != kOptionComPort) return;
    const uint8_t code = sub_[1];
    // Checked before the subtraction, which would otherwise wrap a small code round to a large
    // command number.
    if (code < kServerOffset) return;
    const uint8_t command = static_cast<uint8_t>(code - kServerOffset);
    if (command == kPurgeData) {
        // An answer nobody is waiting for must not wrap the count, or take() would go on dropping
        // data.
        if (purges_pending_ > 0) --purges_pending_;
        return;
    }
    if (command > kPurgeData) return;
    uint32_t value = 0;
    // High byte first, the reverse of encode_command: 00 00 25 80 gives 9600. An empty value reads
    // as 0, and of more than four bytes the last four remain.
    for (std::size_t i = 2; i < sub_size_; ++i) value = value << 8 | sub_[i];
    answers_[command] = {true, value};
}

// A refusal stands for the connection: a server that asks again is not
// answered again, so that no flood of requests makes a flood of answers.
void Decoder::refuse_once(uint8_t verb, uint8_t option) {
    bool& sent = verb == kWont ? wont_sent_[option] : dont_sent_[option];
    if (sent) return;
    sent = true;
    reply(verb, option);
}

void Decoder::reply(uint8_t verb, uint8_t option) {
    // A reply that does not fit whole is left out, since part of one would corrupt the command
    // stream.
    if (reply_size_ + 3 > replies_.size()) return;
    replies_[reply_size_++] = kIac;
    replies_[reply_size_++] = verb;
    replies_[reply_size_++] = option;
}

}  // namespace icrw::rfc2217
