// Scripted serial port: see scripted_port.h.
#include "scripted_port.h"

#include <cctype>
#include <stdexcept>

#include "core/context.h"

namespace icrw::testing {

// Turns hex text into bytes and frames, and plays the far end of a serial line from a shared
// Script. A write records its frame and at once queues the whole answer in readable; read_byte
// then takes it out one byte at a time, and a purge in between drops it. Nothing waits: an empty
// queue reads as 0 bytes straight away. All state sits in the Script, so a port opened later on
// the same script goes on with the remaining answers and counters.
Bytes bytes_of(const std::string& hex) {
    std::string digits;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex text: " + hex);
    Bytes out;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The BCC is the XOR of the bytes before it: 60 01 01 gives 60, so the frame is 60 01 01 60 03.
Bytes frame_of(const std::string& hex) {
    Bytes out = bytes_of(hex);
    uint8_t bcc = 0;
    for (uint8_t b : out) bcc ^= b;
    out.push_back(bcc);
    out.push_back(0x03);
    return out;
}

std::string hex_of(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool ScriptedPort::read_line_settings(LineSettings& settings) {
    if (s_->refuse_read_settings) return false;
    settings.speed = s_->speed;
    return true;
}

bool ScriptedPort::write_line_settings(const LineSettings& settings) {
    if (s_->refuse_speed && s_->refuse_speed(settings.speed)) return false;
    s_->speed = settings.speed;
    s_->speeds_applied.push_back(settings.speed);
    return true;
}

void ScriptedPort::purge(PurgeScope) {
    ++s_->purges;
    s_->readable.clear();
}

std::size_t ScriptedPort::write(const uint8_t* data, std::size_t n) {
    const std::size_t taken = n < s_->write_limit ? n : s_->write_limit;
    s_->written.emplace_back(data, data + taken);
    // A short write is recorded but uses up no answer, so the next scripted answer still belongs
    // to the next full write.
    if (taken < n) return taken;
    Bytes answer;
    // An empty entry in answers still counts as this write's answer: it means silence, and the
    // responder is not asked.
    if (!s_->answers.empty()) {
        answer = std::move(s_->answers.front());
        s_->answers.pop_front();
    } else if (s_->responder) {
        answer = s_->responder(s_->written.back(), s_->speed);
    }
    s_->readable.insert(s_->readable.end(), answer.begin(), answer.end());
    return taken;
}

std::size_t ScriptedPort::read_byte(uint8_t& byte) {
    ++s_->reads;
    if (s_->readable.empty()) return 0;
    byte = s_->readable.front();
    s_->readable.pop_front();
    return 1;
}

bool ScriptedPort::close() {
    s_->closed = true;
    return !s_->refuse_close;
}

void install_scripted_factory(const std::shared_ptr<Script>& script) {
    serial_set_factory([script](const Device& device) -> std::unique_ptr<SerialPort> {
        script->last_open_port = device.port_number;
        if (script->refuse_open) return nullptr;
        ++script->opens;
        script->closed = false;
        return std::make_unique<ScriptedPort>(script);
    });
}

void attach_scripted_port(const std::shared_ptr<Script>& script) {
    context().port = std::make_unique<ScriptedPort>(script);
}

}  // namespace icrw::testing
