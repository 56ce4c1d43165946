// The session lock and the per-thread last status, on every platform's own
// locks and thread-local storage: threads calling at once over a scripted
// reader each get their own data and their own message, byte forms that
// call their hex forms run inside the call that holds the session, a new
// thread starts with the values of a fresh load, and after the unload path
// every thread's exchanges fail at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw_ext.h"

namespace icrw::testing {
namespace {

constexpr uint8_t kReadBlockCommand = 0x32;
constexpr uint8_t kOpenCardCommand = 0x31;

// Block n holds 16 bytes of value n; block 13 is refused (status 0x80).
std::string block_text(int block) { return hex_of(Bytes(16, static_cast<uint8_t>(block))); }

Bytes reader_answer(const Bytes& frame, int32_t) {
    if (frame.size() > 4 && frame[2] == kReadBlockCommand)
        return frame[4] == 13 ? frame_of("600180") : frame_of("601101" + block_text(frame[4]));
    if (frame.size() > 2 && frame[2] == kOpenCardCommand) return frame_of("600601" "1A2B3C4D5E");
    return frame_of("600101");
}

class ThreadsTest : public AttachedPortTest {
protected:
    void SetUp() override {
        AttachedPortTest::SetUp();
        script->responder = reader_answer;
    }

    // Thread t of n: readblock_h on block t, the byte form readblock on
    // block t, opencard_h, or the refused block 13, by t mod 4.
    void run(int threads, int rounds) {
        std::atomic<int> wrong_data{0}, foreign_messages{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                const int role = t % 4;
                const int block = 1 + t;
                for (int i = 0; i < rounds; ++i) {
                    char text[33] = {};
                    unsigned char bytes[17] = {};
                    bool own_data = false;
                    std::string expected_message;
                    switch (role) {
                        case 0:
                            own_data = readblock_h(0, block, text) == 0 && block_text(block) == text;
                            expected_message = text::kBlockRead;
                            break;
                        case 1:
                            own_data = readblock(0, block, bytes) == 0 &&
                                       hex_of(Bytes(bytes, bytes + 16)) == block_text(block);
                            expected_message = text::kCommandOk;
                            break;
                        case 2:
                            own_data = opencard_h(text) == 0 && std::string(text) == "1A2B3C4D5E";
                            expected_message = text::kCardOpened;
                            break;
                        default:
                            own_data = readblock_h(0, 13, text) == 1;
                            expected_message = text::kBlockReadFailed;
                            break;
                    }
                    if (!own_data) ++wrong_data;
                    char message[64] = {};
                    getwyicerror(message);
                    if (expected_message != message) ++foreign_messages;
                }
            });
        }
        for (std::thread& th : pool) th.join();
        EXPECT_EQ(wrong_data.load(), 0);
        EXPECT_EQ(foreign_messages.load(), 0);
    }
};

TEST_F(ThreadsTest, TwoThreadsGetTheirOwnDataAndMessages) { run(2, 2000); }

TEST_F(ThreadsTest, EightThreadsGetTheirOwnDataAndMessages) { run(8, 500); }

// The unload path releases every thread's state and marks the library
// closing: threads that still call (at exit, after the unload ran) fail at
// once as on a closed port, each with its own message, and nothing reaches
// the reader.
TEST_F(ThreadsTest, ThreadsAfterTheUnloadPathFailAtOnceEachWithItsOwnMessage) {
    library_unload();
    attach();
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    const std::string timeout_message = port_text(text::kPortWriteTimeout, 0);
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                char text[33] = {};
                unsigned char bytes[4] = {};
                if (readblock_h(0, 4, text) != -1 || message() != timeout_message) ++wrong;
                // Conversions need no reader and go on working.
                if (hextoascii("4142", bytes) != 0 || std::strcmp(reinterpret_cast<char*>(bytes), "AB") != 0) ++wrong;
            }
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(script->written.empty());
}

TEST_F(ThreadsTest, ANewThreadStartsWithTheValuesOfAFreshLoad) {
    answer("600180");
    char text[33] = {};
    ASSERT_EQ(readblock_h(0, 4, text), 1);
    int32_t status = -2, operation = -2, reader_status = -2, error_number = -2;
    std::thread([&] {
        status = context().last_status;
        operation = context().operation_code;
        reader_status = icrw_last_reader_status();
        char message[64] = {};
        error_number = getwyicerror(message);
    }).join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(operation, 0);
    EXPECT_EQ(reader_status, -1);
    EXPECT_EQ(error_number, 24) << "status 0 under operation code 0, as right after load";
    EXPECT_EQ(context().last_status, 0x80) << "this thread keeps its own";
    EXPECT_EQ(message(), text::kBlockReadFailed);
}

}  // namespace
}  // namespace icrw::testing
