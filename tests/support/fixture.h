// Test fixture: a freshly loaded library with a scripted port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "core/context.h"
#include "icrw/icrw.h"
#include "platform/serial_port.h"
#include "scripted_port.h"

namespace icrw::testing {

// Rows of command tables: an export called with fixed arguments, and what
// it must send or how it must refuse.
using FixedCall = int32_t (*)();
struct RequestCase {
    const char* name;
    FixedCall call;
    const char* command_text;  // without BCC and end byte
};
struct RefusalCase {
    const char* name;
    FixedCall call;
    int32_t status;
    int32_t operation_code;  // stored afterwards (0: none stored)
};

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

    // A port as open_reader leaves it, without its clock-set exchange.
    void attach() { attach_scripted_port(script); }
    void answer(const std::string& response_text) { script->answers.push_back(frame_of(response_text)); }
    void answer_raw(const std::string& hex) { script->answers.push_back(bytes_of(hex)); }
    void silence() { script->answers.push_back({}); }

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

}  // namespace icrw::testing
