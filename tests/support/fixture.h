// Test fixtures: a freshly loaded library with a scripted port factory
// (LibraryTest), and the same with a scripted port already attached, as
// open_reader leaves it (AttachedPortTest), with helpers that queue the
// reader's answers and read back what the library sent and reported.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "core/context.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "platform/serial_port.h"
#include "scripted_port.h"
#include "transport/exchange.h"

namespace icrw::testing {

// Rows of command tables: an export called with fixed arguments, and what
// it must send or how it must refuse.
using FixedCall = int32_t (*)();
struct RequestCase {
    const char* name;
    FixedCall call;
    std::string command_text;  // without BCC and end byte
};
struct RefusalCase {
    const char* name;
    FixedCall call;
    int32_t status;
    int32_t operation_code;  // stored afterwards (0: none stored)
};

// A port message with the port number in place of "%d".
inline std::string port_text(const char* text, int32_t port_number) {
    std::string s = text;
    s.replace(s.find("%d"), 2, std::to_string(port_number));
    return s;
}

// Runs one exchange of `request` (hex text: start byte, LEN, command byte,
// data) in `buffer`.
inline int32_t exchange_bytes(ExchangeBuffer& buffer, const char* request, const protocol::Secrets& secrets = {}) {
    buffer = ExchangeBuffer{};
    const Bytes bytes = bytes_of(request);
    std::copy(bytes.begin(), bytes.end(), buffer.request);
    buffer.request_size = bytes.size();
    return exchange_frame(buffer, secrets);
}

// The answer an exchange stored, as hex text.
inline std::string answer_hex(const ExchangeBuffer& buffer) {
    return hex_of(Bytes(buffer.answer, buffer.answer + buffer.answer_size));
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_reset_for_tests();
        script = std::make_shared<Script>();
        install_scripted_factory(script);
    }
    void TearDown() override {
        context_reset_for_tests();
        serial_set_factory({});
    }
    // A fresh start within one test, for a table whose rows must not see
    // each other's state: the fixture torn down and set up again.
    void restart() {
        TearDown();
        SetUp();
    }

    // A port as open_reader leaves it, without its clock-set exchange.
    void attach() { attach_scripted_port(script); }
    void answer(const std::string& response_text) { script->answers.push_back(frame_of(response_text)); }
    void answer_raw(const std::string& hex) { script->answers.push_back(bytes_of(hex)); }
    void silence() { script->answers.push_back({}); }
    // A line with nothing left on it from earlier exchanges, as open_reader
    // leaves it: for the rows of a table that must not see each other.
    static void clear_line() { line_forget(); }
    // The answer of a table row whose null answer stands for silence.
    void answer_or_silence(const char* response_text) {
        if (response_text != nullptr) answer(response_text);
        else silence();
    }
    // Five answers with a wrong BCC: the exchange ends at the NAK limit.
    void damaged_answers() {
        for (int i = 0; i < 5; ++i) answer_raw("6001010003");
    }

    // An earlier command's failure with retries counted, so that a test can
    // see whether a call replaced the last status or left it alone.
    static constexpr int32_t kEarlierStatus = 128;
    void leave_an_earlier_failure() {
        context().operation_code = OP_READ_BLOCK;
        context().last_status = kEarlierStatus;
        context().resend_counter = 2;
        context().nak_counter = 3;
    }
    void expect_earlier_failure_kept() const {
        EXPECT_EQ(context().last_status, kEarlierStatus);
        EXPECT_EQ(context().resend_counter, 2);
        EXPECT_EQ(context().nak_counter, 3);
    }

    // Error number and message of the last outcome.
    int32_t error_number() {
        char message[64] = {};
        return getwyicerror(message);
    }
    std::string message() {
        char m[64] = {};
        getwyicerror(m);
        return m;
    }
    std::string written_hex(std::size_t i) const { return hex_of(script->written.at(i)); }

    // Each call, answered with status 1, returns 0 and writes exactly the
    // frame of its command text. Needs an attached port.
    void expect_requests(std::span<const RequestCase> cases) {
        for (const RequestCase& c : cases) {
            SCOPED_TRACE(c.name);
            script->written.clear();
            answer("600101");
            EXPECT_EQ(c.call(), 0);
            ASSERT_EQ(script->written.size(), 1u);
            EXPECT_EQ(written_hex(0), hex_of(frame_of(c.command_text)));
        }
    }

    // Each call returns 1 with its status and operation code stored, and
    // none of them sends anything.
    void expect_refusals(std::span<const RefusalCase> cases) {
        const std::size_t written_before = script->written.size();
        for (const RefusalCase& c : cases) {
            SCOPED_TRACE(c.name);
            context().operation_code = 0;
            EXPECT_EQ(c.call(), 1);
            EXPECT_EQ(context().last_status, c.status);
            EXPECT_EQ(context().operation_code, c.operation_code);
        }
        EXPECT_EQ(script->written.size(), written_before);
    }

    std::shared_ptr<Script> script;
};

// The fixture of every suite that talks to a reader: the scripted port is
// in the context from the start.
class AttachedPortTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        attach();
    }
    // One frame exchange below the exports, of a request given as hex text
    // (start byte, LEN, command byte, data); its bytes stay in `last`.
    int32_t exchange(const char* request, const protocol::Secrets& secrets = {}) {
        return exchange_bytes(last, request, secrets);
    }
    // The stored answer of the last exchange as hex text (start byte
    // through BCC), and the request the buffer holds after it.
    std::string response() const { return answer_hex(last); }
    std::string request_hex() const { return hex_of(Bytes(last.request, last.request + last.request_size)); }

    ExchangeBuffer last;
};

}  // namespace icrw::testing
