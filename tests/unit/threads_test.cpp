// The session lock and the per-thread last status, on every platform's own
// locks and thread-local storage: threads calling at once over a scripted
// reader each get their own data and their own message, byte forms that
// call their hex forms run inside the call that holds the session, a thread
// without calls of its own reads the session's last status, and after the
// unload path every thread's exchanges fail at once.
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

// What a thread reads in another thread, as the error query would answer
// it: its last status, operation code and message.
struct SeenStatus {
    int32_t status = -2;
    int32_t operation = -2;
    std::string message;
};

template <typename Calls>
SeenStatus seen_on_a_new_thread(Calls calls) {
    SeenStatus seen;
    std::thread([&] {
        calls();
        seen.status = context().last_status;
        seen.operation = context().operation_code;
        char message[64] = {};
        getwyicerror(message);
        seen.message = message;
    }).join();
    return seen;
}

// A program that calls on a worker and asks on its main thread: a thread
// that has made no call on the session reads the session's last status,
// whoever made the call; the error query, the extensions and conversions
// that touch no status leave it so.
TEST_F(ThreadsTest, AThreadWithoutCallsOfItsOwnGetsTheSessionsLastStatus) {
    answer("600180");
    char text[33] = {};
    ASSERT_EQ(readblock_h(0, 4, text), 1);
    const SeenStatus seen = seen_on_a_new_thread([] {
        char message[64] = {};
        unsigned char bytes[4] = {};
        getwyicerror(message);
        icrw_last_reader_status();
        icrw_map_port(9, "");
        hextoascii("4142", bytes);
    });
    EXPECT_EQ(seen.status, 0x80);
    EXPECT_EQ(seen.operation, 10) << "the read's operation code, which the message is read under";
    EXPECT_EQ(seen.message, text::kBlockReadFailed);
    EXPECT_EQ(icrw_last_reader_status(), 0x80) << "the diagnosis values stay the calling thread's";
}

// A thread that made a call keeps its own status while others call, and a
// thread without calls sees the latest call of any thread.
TEST_F(ThreadsTest, AThreadWithCallsKeepsItsOwnStatus) {
    answer("600180");
    char text[33] = {};
    ASSERT_EQ(readblock_h(0, 4, text), 1);
    std::atomic<int> step{0};
    std::string own_message;
    std::thread worker([&] {
        char out[33] = {};
        readblock_h(0, 300, out);  // refused: ST_PARAM2, no exchange
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        char message[64] = {};
        getwyicerror(message);
        own_message = message;
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_EQ(message(), text::kBlockReadFailed) << "the main thread keeps its own";
    EXPECT_EQ(seen_on_a_new_thread([] {}).status, ST_PARAM2) << "the session's is the latest call's";
    answer("601101" + block_text(5));
    ASSERT_EQ(readblock_h(0, 5, text), 0);
    step = 2;
    worker.join();
    EXPECT_EQ(own_message, text::kParam2) << "the worker keeps its own";
    EXPECT_EQ(seen_on_a_new_thread([] {}).message, text::kBlockRead);
}

// The error query's null buffer sets the status its thread reads: the
// session's for a thread without calls, which stays without calls.
TEST_F(ThreadsTest, ANullBufferSetsTheStatusItsThreadReads) {
    const SeenStatus seen = seen_on_a_new_thread([] { EXPECT_EQ(getwyicerror(nullptr), 1); });
    EXPECT_EQ(seen.status, ST_PARAM1);
    EXPECT_EQ(context().last_status, ST_PARAM1) << "this thread has made no call either";
    char serial[16] = {};
    ASSERT_EQ(opencard_h(serial), 0);
    EXPECT_EQ(seen_on_a_new_thread([] { getwyicerror(nullptr); }).status, ST_PARAM1);
    EXPECT_EQ(message(), text::kCardOpened) << "a thread with calls is not touched by another's query";
}

}  // namespace
}  // namespace icrw::testing
