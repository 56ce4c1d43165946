// Every answer belongs to its request: after an exchange that did not end
// clean, the next one confirms the line with the reader-information request
// before it sends its own, skipping whatever older answers arrive first; a
// late trailer answer is never taken for the next read nor traced in clear;
// a whole exchange ends within its bound however the line paces its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/context.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw.h"
#include "transport/exchange.h"

namespace icrw::testing {
namespace {

namespace fs = std::filesystem;

const std::string kS = "0D0A733A";  // trace marks "\r\ns:" and "\r\nr:"
const std::string kR = "0D0A723A";
const std::string kConfirmation = "60013E5F03";                      // the request, as written
const std::string kInfo = hex_of(frame_of("600701" "494352570100"));  // its full answer
const std::string kKeyB = "B1B2B3B4B5B6";
const std::string kTrailer = hex_of(frame_of("601101" "A1A2A3A4A5A6" "FF078069" + kKeyB));
const std::string kBlock4 = "00112233445566778899AABBCCDDEEFF";

std::string zeros(std::size_t bytes) { return std::string(2 * bytes, '0'); }

class LineTest : public AttachedPortTest {
protected:
    void TearDown() override {
        exchange_set_clock({});
        AttachedPortTest::TearDown();
    }
    void answer_confirmation() { answer_raw(kInfo); }
    bool confirmed_before(std::size_t written_index) const {
        return written_index > 0 && written_hex(written_index - 1) == kConfirmation;
    }
};

// The delayed trailer answer: the read of trailer 7 times out, its answer
// arrives during the next call. The block-4 read gets block 4, and the
// trace holds the late answer as a count of zero bytes only.
TEST_F(LineTest, LateTrailerAnswerIsNeitherTakenForTheNextReadNorTraced) {
    const fs::path trace = fs::temp_directory_path() / ("icrw-line-" + std::to_string(std::random_device()()));
    ASSERT_EQ(enterdebug(trace.string().c_str(), 1), 0);
    silence();
    answer_raw(kTrailer + kInfo);
    answer("601101" + kBlock4);
    char out[33] = {};
    EXPECT_EQ(readblock_h(0, 7, out), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_EQ(readblock_h(0, 4, out), 0);
    EXPECT_EQ(std::string(out), kBlock4);
    ASSERT_EQ(script->written.size(), 3u);
    EXPECT_EQ(written_hex(1), kConfirmation);
    enterdebug(nullptr, 0);

    std::string file;
    {
        std::ifstream in(trace, std::ios::binary);  // closed before the removal, as Windows wants
        file = hex_of(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::error_code ignored;
    fs::remove(trace, ignored);
    const std::string read7 = hex_of(frame_of("6003320007")), read4 = hex_of(frame_of("6003320004"));
    EXPECT_EQ(file, kS + read7 + kR + kS + kConfirmation + kR + zeros(21) + kInfo + kS + read4 + kR +
                        hex_of(frame_of("601101" + kBlock4)));
    EXPECT_EQ(file.find("B1B2"), std::string::npos);
}

// How the first exchange ends decides whether the second confirms first:
// only one request answered by its validated answer alone needs nothing.
TEST_F(LineTest, EveryExchangeThatDidNotEndCleanMakesTheNextConfirmFirst) {
    const struct {
        const char* name;
        std::vector<std::string> raw_answers;  // to the first exchange's requests
        bool confirms;
    } cases[] = {
        {"clean", {hex_of(frame_of("600101"))}, false},
        {"clean_with_data", {hex_of(frame_of("600501" "11223344"))}, false},
        {"time_out", {""}, true},
        {"cut_then_silence", {"601101A1A2"}, true},
        {"noise_before_the_answer", {"AA" + hex_of(frame_of("600101"))}, true},
        {"resend", {hex_of(frame_of("6001E0")), hex_of(frame_of("600101"))}, true},
        {"repeat_after_a_bad_bcc", {"6001010003", hex_of(frame_of("600101"))}, true},
        {"nak_limit", {"6001010003", "6001010003", "6001010003", "6001010003", "6001010003"}, true},
        {"cut_by_the_read_limit", {std::string(512, 'F'), hex_of(frame_of("600101"))}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (const std::string& a : c.raw_answers) answer_raw(a);
        exchange("600136");
        const std::size_t first = script->written.size();
        if (c.confirms) answer_confirmation();
        answer("600101");
        EXPECT_EQ(exchange("600136"), 0);
        ASSERT_EQ(script->written.size(), first + (c.confirms ? 2 : 1));
        EXPECT_EQ(confirmed_before(script->written.size() - 1), c.confirms);
        EXPECT_EQ(response(), "60010160");
    }
    // A write cut short may have left half a request with the reader.
    restart();
    script->write_limit = 3;
    EXPECT_EQ(exchange("600136"), -1);
    script->write_limit = SIZE_MAX;
    answer_confirmation();
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_TRUE(confirmed_before(2));
}

// The confirmation takes only its own full answer: stale answers of every
// shape ahead of it, a reader-information-sized one with another status
// among them, are read past, and the line is clear afterwards.
TEST_F(LineTest, ConfirmationReadsPastOlderAnswersToItsOwn) {
    silence();
    EXPECT_EQ(exchange("600136"), -1);
    const std::string stale = kTrailer + hex_of(frame_of("600780" "494352570100")) + "6007010000" + "FF" +
                              hex_of(frame_of("6001E0")) + hex_of(frame_of("600101"));
    answer_raw(stale + kInfo);
    answer("600201AA");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(response(), "600201AAC9");
    EXPECT_EQ(script->written.size(), 3u);
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(script->written.size(), 4u) << "the line is clear again: no confirmation";
}

// A reader that asks for the confirmation again (E0) gets it again, and
// its answer to the second one confirms the line.
TEST_F(LineTest, ConfirmationAskedForAgainIsSentAgain) {
    silence();
    EXPECT_EQ(exchange("600136"), -1);
    answer("6001E0");
    answer_confirmation();
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    ASSERT_EQ(script->written.size(), 4u);
    EXPECT_EQ(written_hex(1), kConfirmation);
    EXPECT_EQ(written_hex(2), kConfirmation);
}

// No answer to the confirmation: the call fails without sending its own
// request, and the line stays unsure for the next call.
TEST_F(LineTest, ConfirmationWithoutAnswerFailsTheCallUnsent) {
    silence();
    EXPECT_EQ(exchange("600136"), -1);
    answer_raw(hex_of(frame_of("600101")));  // a stale answer, then nothing
    EXPECT_EQ(exchange("600136"), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    ASSERT_EQ(script->written.size(), 2u);
    EXPECT_EQ(written_hex(1), kConfirmation);
    EXPECT_EQ(request_hex(), "600136") << "the request is still the caller's";

    script->write_limit = 3;
    EXPECT_EQ(exchange("600136"), -1);
    EXPECT_EQ(context().last_status, ST_WRITE_TIMEOUT);
    script->write_limit = SIZE_MAX;

    // The first confirmation's answer is still owed: it comes first, late,
    // and only the one after it confirms the line.
    answer_raw(kInfo + kInfo);
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_TRUE(confirmed_before(script->written.size() - 1));
}

// A time-out leaves nothing in the port: it is purged like every other end.
TEST_F(LineTest, TimeOutPurgesThePort) {
    answer_raw("601101A1A2A3");
    EXPECT_EQ(exchange("600132"), -1);
    EXPECT_EQ(script->purges, 2) << "before the request and after the time-out";
}

// One noise byte just inside each byte's deadline: the exchange gives up
// at its bound instead of after every read of every attempt. The clock
// moves 1.9 s at each look; an honest exchange with every retry, on a
// clock that moves 1 ms, still completes.
TEST_F(LineTest, DripIsCutOffByTheExchangeBound) {
    int64_t now = 0;
    exchange_set_clock([&now] { return now += 1900; });
    for (int i = 0; i < 10; ++i) answer_raw(std::string(512, 'F'));
    EXPECT_EQ(exchange("600136"), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_LE(script->reads, kExchangeBoundMs / 1900 + 1);
    EXPECT_LE(now, kExchangeBoundMs + 2 * 1900);

    restart();
    exchange_set_clock([&now] { return ++now; });
    for (int i = 0; i < 4; ++i) {
        answer("6001E0");
        answer_raw("6001010003");
    }
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(script->written.size(), 9u);
}

}  // namespace
}  // namespace icrw::testing
