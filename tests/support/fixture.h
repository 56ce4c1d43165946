// Test fixture: a freshly loaded library with a scripted port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/context.h"
#include "icrw/icrw.h"
#include "link/serial_port.h"
#include "scripted_port.h"

namespace icrw::testing {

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

    std::shared_ptr<Script> script;
};

}  // namespace icrw::testing
