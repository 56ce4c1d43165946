// Fixture of the integration tests: one icrw-sim per test on its own COM
// number, reached through the library's public C API and icrw_map_port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "icrw/icrw.h"
#include "icrw/icrw_posix.h"
#include "sim_process.h"

namespace icrw_it {

constexpr int32_t kResultOk = 0;
constexpr int32_t kResultFailed = 1;
constexpr int32_t kResultLink = -1;
const std::string kDefaultKey = "FFFFFFFFFFFF";
const std::string kSerial = "1A2B3C4D5E";

class SimTest : public ::testing::Test {
protected:
    // Starts the simulator and maps COM port to its pseudo-terminal.
    void start_sim(int32_t com, std::vector<std::string> args = {}) {
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ready()) << "icrw-sim did not start: " << sim->errors();
        port = com;
        ASSERT_EQ(icrw_map_port(port, sim->pty().c_str()), 0);
    }

    // open_reader with the current local time as the clock text.
    int32_t open() {
        char clock[32] = {};
        get_time(clock);
        return open_reader(port, clock);
    }

    // open_reader and opencard, with key A of the given sectors loaded.
    void open_with_card(const std::vector<int32_t>& sectors = {}) {
        ASSERT_EQ(open(), kResultOk);
        char serial[16] = {};
        ASSERT_EQ(opencard_h(serial), kResultOk);
        ASSERT_EQ(std::string(serial), kSerial);
        for (const int32_t s : sectors) ASSERT_EQ(loadkey_h(0, s, kDefaultKey.c_str()), kResultOk) << "sector " << s;
    }

    int32_t error_number() {
        char message[64] = {};
        return getwyicerror(message);
    }

    // The port closed and the remembered line speed back at 115200 (a
    // changebaudrate without a port stores the speed and sends nothing),
    // so that tests run one after another in one process start alike.
    void TearDown() override {
        close_reader();
        changebaudrate(115200);
        if (port != 0) icrw_map_port(port, "");
        if (sim) {
            EXPECT_EQ(sim->stop(), 0) << "icrw-sim exit status; its errors: " << sim->errors();
        }
    }

    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    int32_t port = 0;
};

}  // namespace icrw_it
