// The network lines behind the serial seam (see network_port.h).
//
// The seam's operations keep their meaning:
//   - open connects within kConnectTimeoutMs and, for RFC 2217, waits in
//     the same time for the server to agree to COM-PORT-OPTION;
//   - write and read keep the deadlines of set_timeouts, as on a local
//     port; a connection that fails or ends fails the call and every later
//     one with the system's error, until close (the next open_reader
//     connects again);
//   - RFC 2217 line settings go to the server as SET-BAUDRATE, -DATASIZE,
//     -PARITY and -STOPSIZE, and the port waits, under the read deadline,
//     for the server's answers and reports what they say; SET-CONTROL (no
//     flow control) goes with them and is never waited for, since servers
//     on a pty do not answer it;
//   - an RFC 2217 purge becomes a PURGE-DATA request sent ahead of the
//     next request frame in the same packet (the server handles the stream
//     in order, so no round trip is spent waiting), and the data that
//     arrives before the server's answer to it is dropped: it had left the
//     server before the purge. Two purges with nothing sent between them
//     (after an answer, before the next request) are one. A server that
//     leaves a purge unanswered for kPurgeAnswerMs is recorded as such (its
//     own OS error text), and from then on the port purges as on raw TCP;
//     a server that withdraws COM-PORT-OPTION mid-session (DONT) breaks
//     the connection with EPROTONOSUPPORT;
//   - a raw TCP purge can only drop what has reached this host, and drops
//     at most kMaxDrainBytes of it, so a server that never stops sending
//     cannot hold it;
//   - every wait ends at its deadline, checked after every receive: a
//     server that floods telnet filler (NOP, negotiations,
//     subnegotiations), from which the decoder keeps no data, cannot hold
//     a read or the opening past it.
//
// Every buffer that held line data (answers with card data and keys,
// requests with keys) is cleared with volatile writes on purge, close and
// destruction, a request's encoded copy right after it is sent, and each
// received byte as it is served.
#include "platform/network_port.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "platform/deadline.h"
#include "platform/rfc2217.h"
#include "platform/serial_port.h"
#include "platform/socket.h"
#include "platform/threads.h"

namespace icrw {

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr std::size_t kMaxHostSize = 253;
// ser2net answers a purge within a millisecond; the bound leaves room for
// a slow link and stays below the read deadline that follows the request,
// so the call that meets a server that never answers is the only one lost.
constexpr int kPurgeAnswerMs = 1000;
// More than any answer the reader can have sent before a purge: the rest
// of a flood is dropped by the next purge, or fails the exchange.
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

struct Scheme {
    std::string_view name;
    NetworkKind kind;
};
constexpr Scheme kSchemes[] = {{"rfc2217", NetworkKind::rfc2217}, {"tcp", NetworkKind::tcp}};
constexpr std::string_view kSchemeEnd = "://";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; }
bool is_ipv6_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}
// After '%' in an IPv6 address: the zone, an interface name or number.
bool is_zone_char(char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; }

bool all_of(std::string_view text, bool (*test)(char)) {
    for (const char c : text)
        if (!test(c)) return false;
    return true;
}

std::optional<uint16_t> port_of(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || !all_of(digits, is_digit)) return std::nullopt;
    uint32_t value = 0;
    for (const char c : digits) value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool is_ipv6_literal(std::string_view text) {
    const std::size_t zone = text.find('%');
    const std::string_view address = text.substr(0, zone);
    if (address.find(':') == std::string_view::npos || !all_of(address, is_ipv6_char)) return false;
    if (zone == std::string_view::npos) return true;
    const std::string_view name = text.substr(zone + 1);
    return !name.empty() && all_of(name, is_zone_char);
}

using rfc2217::Command;

// The line-setting commands whose answers the port waits for.
constexpr Command kSettingCommands[] = {rfc2217::kSetBaudrate, rfc2217::kSetDatasize, rfc2217::kSetParity,
                                        rfc2217::kSetStopsize};

uint8_t parity_value(Parity parity) {
    switch (parity) {
        case Parity::odd: return rfc2217::kParityOdd;
        case Parity::even: return rfc2217::kParityEven;
        case Parity::none: break;
    }
    return rfc2217::kParityNone;
}

// The server's parity answer; mark and space read as none, which the
// library never asks for and so never matches.
Parity parity_of(uint32_t value) {
    switch (value) {
        case rfc2217::kParityOdd: return Parity::odd;
        case rfc2217::kParityEven: return Parity::even;
        default: return Parity::none;
    }
}

bool same_settings(const LineSettings& a, const LineSettings& b) {
    return a.speed == b.speed && a.data_bits == b.data_bits && a.parity == b.parity && a.stop_bits == b.stop_bits;
}

class NetworkPort final : public SerialPort {
public:
    NetworkPort(NetworkKind kind, std::string device, net::Socket socket)
        : kind_(kind), device_(std::move(device)), socket_(socket) {}
    ~NetworkPort() override { close(); }

    bool set_queue_sizes(std::size_t, std::size_t) override { return usable(); }

    bool read_line_settings(LineSettings& settings) override {
        if (!usable()) return false;
        if (kind_ == NetworkKind::tcp) {
            // The server's, and unknown here: 8N1 at an unknown speed.
            settings = LineSettings{};
            return true;
        }
        if (!have_settings_) {
            // A value of 0 asks the server for the setting in force.
            if (!send_settings(0, 0, 0, 0) || !await_settings()) return false;
        }
        settings = settings_;
        return true;
    }

    bool write_line_settings(const LineSettings& settings) override {
        if (!usable()) return false;
        if (kind_ == NetworkKind::tcp) return failed(net::Failure::unsupported);
        if (!send_settings(static_cast<uint32_t>(settings.speed), static_cast<uint8_t>(settings.data_bits),
                           parity_value(settings.parity), static_cast<uint8_t>(settings.stop_bits)) ||
            !await_settings())
            return false;
        // The server reports the settings it put in force.
        if (!same_settings(settings, settings_)) return failed(net::Failure::refused);
        return true;
    }

    bool sets_line_settings() const override { return kind_ == NetworkKind::rfc2217; }

    bool link_lost() const override { return socket_ == net::kNoSocket; }

    bool set_timeouts(const Timeouts& timeouts) override {
        read_timeout_ms_ = static_cast<int64_t>(timeouts.read_multiplier) + timeouts.read_constant;
        write_timeout_ms_ = static_cast<int64_t>(timeouts.write_constant);
        return usable();
    }

    // Both scopes alike: there are no pending operations to abort.
    void purge(PurgeScope) override {
        clear_received();
        if (socket_ == net::kNoSocket) return;
        if (kind_ == NetworkKind::rfc2217 && server_purges_) {
            purge_wanted_ = true;
            return;
        }
        drain();
    }

    std::size_t write(const uint8_t* data, std::size_t n) override {
        if (!usable()) return 0;
        const Deadline deadline(write_timeout_ms_);
        std::size_t done = 0;
        while (done < n) {
            std::size_t k = 0;
            if (purge_wanted_) k = take_purge(tx_);
            const std::size_t chunk = std::min(n - done, kDataPerPacket);
            if (kind_ == NetworkKind::rfc2217) {
                k += rfc2217::escape_data(data + done, chunk, tx_ + k);
            } else {
                for (std::size_t i = 0; i < chunk; ++i) tx_[k + i] = data[done + i];
                k += chunk;
            }
            const bool sent = send_all(tx_, k, deadline);
            port_clear(tx_, k);
            if (!sent) break;
            done += chunk;
        }
        return done;
    }

    // Each byte is zeroed as it is served: an answer's key bytes stay in
    // the port only until the caller has them.
    std::size_t read_byte(uint8_t& byte) override {
        if (next_ == held_) {
            if (!usable()) return 0;
            const Deadline deadline(read_timeout_ms_);
            if (purge_wanted_) {
                const std::size_t k = take_purge(tx_);
                if (!send_all(tx_, k, deadline)) return 0;
            }
            // Data that came with the receive that met the deadline is
            // still served.
            while (next_ == held_)
                if (!receive(deadline) && next_ == held_) return 0;
        }
        byte = rx_[next_];
        port_clear(rx_ + next_++, 1);
        return 1;
    }

    bool close() override {
        clear_received();
        port_clear(tx_, sizeof tx_);
        if (socket_ != net::kNoSocket) net::close_socket(socket_);
        socket_ = net::kNoSocket;
        return true;
    }

    // Offers COM-PORT-OPTION and waits for the server to agree.
    bool negotiate(const Deadline& deadline) {
        const std::size_t k = decoder_.opening(tx_);
        if (!send_all(tx_, k, deadline)) return false;
        while (decoder_.com_port() == rfc2217::ComPort::unknown)
            if (!receive(deadline)) return socket_ != net::kNoSocket && failed(net::Failure::timed_out);
        clear_received();
        if (decoder_.com_port() == rfc2217::ComPort::refused) return failed(net::Failure::not_rfc2217);
        negotiated_ = true;
        return true;
    }

private:
    // A request frame is at most 258 bytes: it goes out in one packet,
    // with the purge ahead of it, even with every byte escaped.
    static constexpr std::size_t kDataPerPacket = 260;

    // The system's error of a failure the port found itself.
    bool failed(net::Failure failure) const {
        record_os_error(net::failure_code(failure), device_.c_str());
        return false;
    }

    // The same, with the port's own words for what the server did in
    // place of the system's text for the code.
    bool failed(net::Failure failure, const char* what) const {
        failed(failure);
        OsError& e = thread_state().os_error;
        std::snprintf(e.text, sizeof e.text, "%s", what);
        return false;
    }

    // The connection failed or ended: it is closed, and every later call
    // fails at once with the same error.
    void broken() {
        broken_code_ = thread_state().os_error.code;
        net::close_socket(socket_);
        socket_ = net::kNoSocket;
        clear_received();
    }

    bool usable() const {
        if (socket_ != net::kNoSocket) return true;
        record_os_error(broken_code_ != 0 ? broken_code_ : net::failure_code(net::Failure::unsupported),
                        device_.c_str());
        return false;
    }

    void clear_received() {
        port_clear(rx_, sizeof rx_);
        next_ = held_ = 0;
    }

    // Writes the pending purge request to out; returns its size.
    std::size_t take_purge(uint8_t* out) {
        purge_wanted_ = false;
        decoder_.expect_purge_answer();
        purge_answer_due_ = Deadline(kPurgeAnswerMs);
        return rfc2217::encode_command(rfc2217::kPurgeData, rfc2217::kPurgeBothBuffers, 1, out);
    }

    // Drops what has reached this host (decoded on RFC 2217, so that
    // negotiations are still answered), up to kMaxDrainBytes.
    void drain() {
        for (std::size_t total = 0; total < kMaxDrainBytes;) {
            const net::Transfer got = net::receive_some(socket_, rx_, sizeof rx_, device_.c_str());
            if (got.failed) {
                broken();
                return;
            }
            if (got.bytes == 0) return;
            total += got.bytes;
            if (kind_ == NetworkKind::tcp) {
                port_clear(rx_, got.bytes);
                continue;
            }
            decoder_.take(rx_, got.bytes);
            port_clear(rx_, got.bytes);
            if (!send_replies(Deadline(write_timeout_ms_)) || !keeps_com_port()) return;
        }
    }

    // A server that withdraws COM-PORT-OPTION after agreeing to it has
    // stopped carrying line settings and purges: the connection is of no
    // more use.
    bool keeps_com_port() {
        if (!negotiated_ || decoder_.com_port() != rfc2217::ComPort::refused) return true;
        failed(net::Failure::not_rfc2217, "the server withdrew COM-PORT-OPTION (DONT COM-PORT-OPTION)");
        broken();
        return false;
    }

    // A purge answer owed past its bound will not come: the data is no
    // longer dropped for it, and later purges stay on this host.
    void give_up_unanswered_purge() {
        if (decoder_.purges_pending() == 0 || purge_answer_due_.left_ms() > 0) return;
        decoder_.forget_purges();
        server_purges_ = false;
        char what[96];
        std::snprintf(what, sizeof what, "the server did not answer PURGE-DATA within %d ms; purging on this host",
                      kPurgeAnswerMs);
        failed(net::Failure::unanswered, what);
    }

    // Sends n bytes by the deadline; a failure or a time-out breaks the
    // connection, since the server may hold half a command.
    bool send_all(const uint8_t* data, std::size_t n, const Deadline& deadline) {
        std::size_t done = 0;
        while (done < n) {
            const net::Transfer sent = net::send_some(socket_, data + done, n - done, device_.c_str());
            done += sent.bytes;
            if (sent.failed) {
                broken();
                return false;
            }
            if (done == n) break;
            const net::Ready ready = net::wait_ready(socket_, true, deadline.left_ms(), device_.c_str());
            if (ready == net::Ready::timed_out) failed(net::Failure::timed_out);
            if (ready != net::Ready::yes) {
                broken();
                return false;
            }
        }
        return true;
    }

    // Receives what the server sent (waiting for it until the deadline)
    // behind the data already held; false at the deadline or when the
    // connection failed.
    bool receive(const Deadline& deadline) {
        if (next_ == held_) next_ = held_ = 0;
        // Only a wait for the server's answers leaves a full buffer: the
        // oldest data goes.
        if (held_ == sizeof rx_) clear_received();
        for (;;) {
            const net::Transfer got = net::receive_some(socket_, rx_ + held_, sizeof rx_ - held_, device_.c_str());
            if (got.failed) {
                broken();
                return false;
            }
            if (got.bytes > 0) {
                if (kind_ == NetworkKind::tcp) {
                    held_ += got.bytes;
                } else {
                    // Decoded in place: what is left behind the data is
                    // the raw stream's copy, key bytes and all.
                    const std::size_t kept = decoder_.take(rx_ + held_, got.bytes);
                    port_clear(rx_ + held_ + kept, got.bytes - kept);
                    held_ += kept;
                    if (!send_replies(deadline) || !keeps_com_port()) return false;
                    give_up_unanswered_purge();
                }
                return deadline.left_ms() > 0;
            }
            const net::Ready ready = net::wait_ready(socket_, false, deadline.left_ms(), device_.c_str());
            if (ready == net::Ready::timed_out) {
                if (kind_ == NetworkKind::rfc2217) give_up_unanswered_purge();
                return false;
            }
            if (ready == net::Ready::failed) {
                broken();
                return false;
            }
        }
    }

    bool send_replies(const Deadline& deadline) {
        if (decoder_.reply_size() == 0) return true;
        const bool sent = send_all(decoder_.replies(), decoder_.reply_size(), deadline);
        decoder_.clear_replies();
        return sent;
    }

    bool send_settings(uint32_t speed, uint8_t data_bits, uint8_t parity, uint8_t stop_bits) {
        for (const Command c : kSettingCommands) decoder_.forget_answer(c);
        std::size_t k = 0;
        k += rfc2217::encode_command(rfc2217::kSetBaudrate, speed, 4, tx_ + k);
        k += rfc2217::encode_command(rfc2217::kSetDatasize, data_bits, 1, tx_ + k);
        k += rfc2217::encode_command(rfc2217::kSetParity, parity, 1, tx_ + k);
        k += rfc2217::encode_command(rfc2217::kSetStopsize, stop_bits, 1, tx_ + k);
        // A query (0) leaves flow control alone.
        if (speed != 0) k += rfc2217::encode_command(rfc2217::kSetControl, rfc2217::kControlNoFlowControl, 1, tx_ + k);
        return send_all(tx_, k, Deadline(write_timeout_ms_));
    }

    // Waits for the answers to the four line-setting commands and keeps
    // what they report.
    bool await_settings() {
        const Deadline deadline(read_timeout_ms_);
        for (const Command c : kSettingCommands) {
            while (!decoder_.answered(c))
                if (!receive(deadline)) return socket_ != net::kNoSocket && failed(net::Failure::timed_out);
        }
        settings_.speed = static_cast<int32_t>(decoder_.answer_value(rfc2217::kSetBaudrate));
        settings_.data_bits = static_cast<int>(decoder_.answer_value(rfc2217::kSetDatasize));
        settings_.parity = parity_of(decoder_.answer_value(rfc2217::kSetParity));
        settings_.stop_bits = static_cast<int>(decoder_.answer_value(rfc2217::kSetStopsize));
        have_settings_ = true;
        return true;
    }

    NetworkKind kind_;
    std::string device_;
    net::Socket socket_;
    int32_t broken_code_ = 0;
    rfc2217::Decoder decoder_;
    LineSettings settings_{};
    bool have_settings_ = false;
    bool negotiated_ = false;
    bool purge_wanted_ = false;
    // Until the server leaves a purge unanswered past its bound.
    bool server_purges_ = true;
    Deadline purge_answer_due_{0};
    int64_t read_timeout_ms_ = 2010;
    int64_t write_timeout_ms_ = 2000;
    // Received data; an answer is at most 256 bytes.
    uint8_t rx_[512] = {};
    std::size_t next_ = 0;
    std::size_t held_ = 0;
    // One packet: a purge request and a request frame, escaped.
    uint8_t tx_[rfc2217::kMaxCommandSize * 5 + 2 * kDataPerPacket] = {};
};

}  // namespace

bool is_network_device(std::string_view device) {
    const std::size_t end = device.find(kSchemeEnd);
    if (end == std::string_view::npos || end == 0 || !is_alpha(device[0])) return false;
    for (const char c : device.substr(0, end))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Scheme names match without regard to case, as URLs have it.
bool same_scheme(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Parses a URL into address; nullptr, or what is missing or wrong in it.
const char* parse_url(std::string_view device, NetworkAddress& address) {
    if (!is_network_device(device)) return "not a URL (SCHEME://HOST:PORT)";
    const std::size_t end = device.find(kSchemeEnd);
    const std::string_view scheme = device.substr(0, end);
    std::string_view rest = device.substr(end + kSchemeEnd.size());
    const Scheme* known = nullptr;
    for (const Scheme& s : kSchemes)
        if (same_scheme(s.name, scheme)) known = &s;
    if (known == nullptr) return "unknown scheme: rfc2217:// or tcp:// is expected";
    address.kind = known->kind;
    std::string_view host;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return "no ']' after the IPv6 address";
        host = rest.substr(1, close - 1);
        if (!is_ipv6_literal(host)) return "not an IPv6 address between '[' and ']'";
        rest = rest.substr(close + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
        if (host.empty()) return "no host: SCHEME://HOST:PORT";
        if (!all_of(host, is_name_char))
            return "the host has a character other than letters, digits, '.', '-' and '_' (an IPv6 address goes in "
                   "brackets)";
        rest = rest.substr(host.size());
    }
    if (host.size() > kMaxHostSize) return "the host is longer than a DNS name may be";
    if (rest.empty()) return "no port: HOST:PORT, the server's TCP port after the host";
    if (rest[0] != ':') return "text after the host where ':PORT' belongs";
    const std::string_view digits = rest.substr(1);
    const std::size_t digit_count = std::min(digits.find_first_not_of("0123456789"), digits.size());
    if (digit_count == 0) return "no port after ':': HOST:PORT, the server's TCP port";
    if (digit_count < digits.size()) return "text after the port: nothing may follow it";
    const std::optional<uint16_t> port = port_of(digits);
    if (!port) return "the port is not a number from 1 to 65535";
    address.host = std::string(host);
    address.port = *port;
    return nullptr;
}

}  // namespace

std::optional<NetworkAddress> parse_network_address(std::string_view device) {
    NetworkAddress address;
    if (parse_url(device, address) != nullptr) return std::nullopt;
    return address;
}

bool check_network_url(std::string_view device) {
    NetworkAddress address;
    const char* fault = parse_url(device, address);
    if (fault == nullptr) return true;
    const std::string shown(device.substr(0, kDevicePathSize - 1));
    record_os_error(net::failure_code(net::Failure::bad_url), shown.c_str());
    std::snprintf(thread_state().os_error.text, kOsErrorTextSize, "malformed URL: %s", fault);
    return false;
}

bool network_turned_away() { return net::is_turned_away(thread_state().os_error.code); }

std::unique_ptr<SerialPort> network_open(const std::string& device) {
    const std::optional<NetworkAddress> address = parse_network_address(device);
    if (!address) {
        record_os_error(net::failure_code(net::Failure::unsupported), device.c_str());
        return nullptr;
    }
    return network_open(*address, device);
}

std::unique_ptr<SerialPort> network_open(const NetworkAddress& address, const std::string& device) {
    const Deadline deadline(kConnectTimeoutMs);
    const net::Socket socket = net::connect_to(address.host, address.port, kConnectTimeoutMs, device.c_str());
    if (socket == net::kNoSocket) return nullptr;
    auto port = std::make_unique<NetworkPort>(address.kind, device, socket);
    if (address.kind == NetworkKind::rfc2217 && !port->negotiate(deadline)) return nullptr;
    return port;
}

}  // namespace icrw
