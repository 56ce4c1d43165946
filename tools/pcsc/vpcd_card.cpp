// The card side of vpcd (see vpcd_card.h): one connection per slot, its
// messages read and answered one at a time on one thread, since both
// slots share the reader's one line anyway.
#include "vpcd_card.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/socket.h"
#include "driver_log.h"
#include "ifd_reader.h"

namespace icrw::pcsc {

namespace {

using tool::kNoSocket;
using tool::Socket;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kSendAtr = 0x04;
constexpr std::size_t kLengthSize = 2;
// A slot without a card asks the reader again this often (pcscd's own
// poll), and a vpcd that cannot be reached is tried again this often.
constexpr auto kPresencePoll = std::chrono::milliseconds(400);
constexpr auto kVpcdRetry = std::chrono::seconds(1);
// How long a wait for vpcd's next message lasts before the slots without
// a connection are looked at again.
constexpr int kWaitMs = 100;
// The largest response: data of a short APDU and the status word.
constexpr std::size_t kResponseSize = 258;
constexpr const char* kSlotNames[kSlots] = {"field", "SAM"};

struct Slot {
    Socket socket = kNoSocket;
    bool powered = false;
    Clock::time_point next_look{};
    bool told_unreachable = false;
};

// One line of what happened, on standard output.
void say(int slot, const std::string& text) {
    std::printf("slot %d (%s): %s\n", slot, kSlotNames[slot], text.c_str());
    std::fflush(stdout);
}

enum class Why { card_gone, vpcd_gone, quiet };

void log_to_stderr(LogLevel level, const char* line) {
    if (level == LogLevel::debug) return;
    std::fprintf(stderr, "icrw: %s\n", line);
}

class CardSide {
public:
    CardSide(const VpcdOptions& options, Reader& reader) : options_(options), reader_(reader) {}
    ~CardSide() {
        for (int s = 0; s < kSlots; ++s) disconnect(s, Why::quiet, "");
    }

    void serve(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            for (int s = 0; s < kSlots; ++s)
                if (slots_[s].socket == kNoSocket && Clock::now() >= slots_[s].next_look) connect_when_present(s);
            // The slots take turns at being looked at first, so that a
            // busy one cannot starve the other.
            const int first = turn_++ % kSlots;
            const int second = (first + 1) % kSlots;
            const std::array<Socket, kSlots> sockets{slots_[first].socket, slots_[second].socket};
            const int ready = tool::tcp_wait_readable(sockets, kWaitMs);
            if (ready >= 0) serve_message(ready == 0 ? first : second);
        }
    }

private:
    uint16_t port_of(int slot) const { return static_cast<uint16_t>(options_.port + slot); }
    std::string address_of(int slot) const { return options_.host + ":" + std::to_string(port_of(slot)); }

    void connect_when_present(int s) {
        Slot& slot = slots_[s];
        slot.next_look = Clock::now() + kPresencePoll;
        {
            const std::lock_guard<std::mutex> lock(reader_.mutex());
            if (reader_.presence(s) != IFD_ICC_PRESENT) return;
        }
        std::string error;
        slot.socket = tool::tcp_connect(options_.host, port_of(s), error);
        if (slot.socket == kNoSocket) {
            if (!slot.told_unreachable)
                say(s, "vpcd does not answer at " + address_of(s) + ": " + error + "; trying again every second");
            slot.told_unreachable = true;
            slot.next_look = Clock::now() + kVpcdRetry;
            return;
        }
        slot.told_unreachable = false;
        say(s, "card present, connected to vpcd at " + address_of(s));
    }

    // Closes the slot's connection (the card left, or vpcd went away) and
    // powers it down, which ends the card's session and wipes the keys.
    void disconnect(int s, Why why, const char* what) {
        Slot& slot = slots_[s];
        if (slot.socket == kNoSocket) return;
        tool::tcp_close(slot.socket);
        slot.socket = kNoSocket;
        slot.next_look = Clock::now() + (why == Why::vpcd_gone ? kVpcdRetry : kPresencePoll);
        if (slot.powered) {
            const std::lock_guard<std::mutex> lock(reader_.mutex());
            DWORD none = 0;
            reader_.power(s, IFD_POWER_DOWN, nullptr, &none);
        }
        slot.powered = false;
        if (why != Why::quiet) say(s, std::string(what) + ", connection closed");
    }

    bool send_message(int s, std::span<const uint8_t> payload) {
        std::vector<uint8_t> message{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
        message.insert(message.end(), payload.begin(), payload.end());
        const bool sent = tool::tcp_send_all(slots_[s].socket, message);
        wipe(message.data(), message.size());
        return sent;
    }

    void serve_message(int s) {
        std::array<uint8_t, kLengthSize> length{};
        if (!tool::tcp_receive_exact(slots_[s].socket, length)) return disconnect(s, Why::vpcd_gone, "vpcd went away");
        std::vector<uint8_t> payload(std::size_t{length[0]} << 8 | length[1]);
        if (!tool::tcp_receive_exact(slots_[s].socket, payload)) return disconnect(s, Why::vpcd_gone, "vpcd went away");
        if (payload.size() == 1) control(s, payload[0]);
        else if (!payload.empty()) command(s, payload);
        wipe(payload.data(), payload.size());
    }

    // Powers the slot up (or resets it): false when there is no card.
    bool power_up(int s, DWORD action) {
        std::array<uint8_t, MAX_ATR_SIZE> atr{};
        DWORD size = atr.size();
        const std::lock_guard<std::mutex> lock(reader_.mutex());
        slots_[s].powered = reader_.power(s, action, atr.data(), &size) == IFD_SUCCESS;
        if (slots_[s].powered) atr_[s].assign(atr.begin(), atr.begin() + size);
        return slots_[s].powered;
    }

    void control(int s, uint8_t byte) {
        Slot& slot = slots_[s];
        switch (byte) {
            case kPowerOff: {
                const std::lock_guard<std::mutex> lock(reader_.mutex());
                DWORD none = 0;
                reader_.power(s, IFD_POWER_DOWN, nullptr, &none);
                slot.powered = false;
                return;
            }
            case kPowerOn:
            case kReset:
                if (!power_up(s, byte == kReset && slot.powered ? IFD_RESET : IFD_POWER_UP))
                    disconnect(s, Why::card_gone, "the card is gone");
                return;
            case kSendAtr: return send_atr(s);
            default: return;  // a control byte this card side does not know: no answer is due
        }
    }

    // vpcd asks at each of its polls: the card's presence is checked here.
    void send_atr(int s) {
        Slot& slot = slots_[s];
        bool present = false;
        if (slot.powered) {
            const std::lock_guard<std::mutex> lock(reader_.mutex());
            present = reader_.presence(s) == IFD_ICC_PRESENT;
        } else {
            present = power_up(s, IFD_POWER_UP);
        }
        if (!present) return disconnect(s, Why::card_gone, "the card is gone");
        if (!send_message(s, atr_[s])) disconnect(s, Why::vpcd_gone, "vpcd went away");
    }

    void command(int s, std::span<const uint8_t> apdu) {
        std::array<uint8_t, kResponseSize> response{};
        DWORD size = response.size();
        RESPONSECODE code = IFD_ICC_NOT_PRESENT;
        if (slots_[s].powered) {
            const std::lock_guard<std::mutex> lock(reader_.mutex());
            code = reader_.transmit(s, apdu, response.data(), &size);
        }
        // A command that finds no card, or a line that fails, has no
        // response to give: the card is gone for the application.
        if (code != IFD_SUCCESS) return disconnect(s, Why::card_gone, "the card or the reader stopped answering");
        const bool sent = send_message(s, std::span<const uint8_t>(response.data(), size));
        wipe(response.data(), response.size());
        if (!sent) disconnect(s, Why::vpcd_gone, "vpcd went away");
    }

    const VpcdOptions& options_;
    Reader& reader_;
    std::array<Slot, kSlots> slots_{};
    std::array<std::vector<uint8_t>, kSlots> atr_{};
    unsigned turn_ = 0;
};

}  // namespace

bool run_vpcd(const VpcdOptions& options, const std::atomic<bool>& stop) {
    set_log_sink(log_to_stderr);
    Reader reader(0);
    RESPONSECODE opened;
    {
        const std::lock_guard<std::mutex> lock(reader.mutex());
        opened = reader.open(options.device, options.port_number);
    }
    if (opened != IFD_SUCCESS) {
        // The slots' own line has named a device; a COM number alone it
        // cannot name.
        if (options.device.empty())
            std::fprintf(stderr, "icrw: no reader answers on COM%d\n", static_cast<int>(options.port_number));
        return false;
    }
    std::printf("icrw vpcd: the reader is open; serving its slots to vpcd at %s:%u and %u\n", options.host.c_str(),
                static_cast<unsigned>(options.port), static_cast<unsigned>(options.port + 1));
    std::fflush(stdout);
    {
        CardSide side(options, reader);
        side.serve(stop);
    }
    const std::lock_guard<std::mutex> lock(reader.mutex());
    reader.close();
    return true;
}

bool parse_vpcd_address(const std::string& text, VpcdOptions& options) {
    std::string host = text;
    std::string port;
    bool port_given = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t end = text.find(']');
        if (end == std::string::npos) return false;
        host = text.substr(1, end - 1);
        if (end + 1 < text.size()) {
            if (text[end + 1] != ':') return false;
            port_given = true;
            port = text.substr(end + 2);
        }
    } else if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        if (text.find(':', colon + 1) != std::string::npos) return false;  // IPv6 needs its brackets
        host = text.substr(0, colon);
        port_given = true;
        port = text.substr(colon + 1);
    }
    if (host.empty()) return false;
    uint16_t number = options.port;
    if (port_given) {
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        const long value = std::stol(port);
        // Slot 1 listens on the next port.
        if (value < 1 || value > 65534) return false;
        number = static_cast<uint16_t>(value);
    }
    options.host = host;
    options.port = number;
    return true;
}

}  // namespace icrw::pcsc
