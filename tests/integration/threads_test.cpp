// Several threads calling the library at once against icrw-sim: a thread
// that reads a block, one that polls for the card, one whose reads the card
// refuses, and (with eight threads) one that switches the trace on and off.
// Every call must return its own data, and the error query must answer each
// thread about its own last call: no block data that belongs to another
// command, no message of another thread's outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace icrw_it {
namespace {

const std::string kBlockData = "0123456789ABCDEFFEDCBA9876543210";

// What one kind of thread calls, and what it must see afterwards.
struct Role {
    const char* name;
    std::function<bool()> call_and_check_data;  // true: the data was its own
    int32_t result;
    std::string message;  // of the call's own outcome, taken single-threaded
    int32_t error_number;
    int32_t reader_status;
};

class Threads : public SimTest {
protected:
    void SetUp() override {
        start_sim(41);
        open_with_card({1});
        ASSERT_EQ(writeblock_h(0, 4, kBlockData.c_str()), kResultOk);
        trace_path = dir.file("trace.bin");
        roles = {
            {"block_reader",
             [] {
                 char out[33] = {};
                 return readblock_h(0, 4, out) == kResultOk && kBlockData == out;
             },
             kResultOk, "", 0, 1},
            {"card_poller",
             [] {
                 char serial[16] = {};
                 return opencard_h(serial) == kResultOk && kSerial == serial;
             },
             kResultOk, "", 0, 1},
            {"refused_reader",
             [] {
                 char out[33] = "untouched";
                 return readblock_h(0, 8, out) == kResultFailed;  // sector 2 has no key loaded
             },
             kResultFailed, "", 0, 0},
        };
        // Each role's own outcome, with nobody else calling.
        for (Role& r : roles) {
            ASSERT_TRUE(r.call_and_check_data()) << r.name;
            char message[64] = {};
            r.error_number = getwyicerror(message);
            r.message = message;
            r.reader_status = icrw_last_reader_status();
        }
        ASSERT_NE(roles[0].message, roles[2].message);
        ASSERT_NE(roles[0].message, roles[1].message);
    }
    void TearDown() override {
        enterdebug(nullptr, 0);
        SimTest::TearDown();
    }

    // Runs `threads` threads, thread i in role i mod 3 (and, with eight,
    // the last one toggling the trace), each making `rounds` calls.
    void run(int threads, int rounds, bool toggle_trace) {
        std::atomic<int> wrong_data{0}, foreign_messages{0}, wrong_results{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        const int workers = toggle_trace ? threads - 1 : threads;
        for (int t = 0; t < workers; ++t) {
            pool.emplace_back([&, t] {
                const Role& r = roles[static_cast<std::size_t>(t) % roles.size()];
                while (!go) std::this_thread::yield();
                for (int i = 0; i < rounds; ++i) {
                    if (!r.call_and_check_data()) ++wrong_data;
                    char message[64] = {};
                    const int32_t number = getwyicerror(message);
                    if (number != r.error_number || r.message != message ||
                        icrw_last_reader_status() != r.reader_status)
                        ++foreign_messages;
                }
            });
        }
        std::atomic<bool> stop{false};
        std::thread toggler;
        if (toggle_trace) {
            toggler = std::thread([&] {
                while (!go) std::this_thread::yield();
                while (!stop) {
                    if (enterdebug(trace_path.c_str(), 1) != kResultOk) ++wrong_results;
                    std::this_thread::yield();
                    if (enterdebug(trace_path.c_str(), 0) != kResultOk) ++wrong_results;
                }
            });
        }
        go = true;
        for (std::thread& th : pool) th.join();
        stop = true;
        if (toggler.joinable()) toggler.join();
        EXPECT_EQ(wrong_data.load(), 0);
        EXPECT_EQ(foreign_messages.load(), 0);
        EXPECT_EQ(wrong_results.load(), 0);
    }

    std::vector<Role> roles;
    std::string trace_path;
};

TEST_F(Threads, TwoThreadsEachGetTheirOwnDataAndMessages) { run(2, 150, false); }

TEST_F(Threads, EightThreadsWithTheTraceSwitchingMeanwhile) { run(8, 40, true); }

}  // namespace
}  // namespace icrw_it
