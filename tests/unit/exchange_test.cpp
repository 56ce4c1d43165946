// The frame exchange against a scripted reader: framing, the end-of-frame
// rule, noise, resends on E0, repeat requests on BCC mismatches, the limits,
// and every failure code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/status.h"
#include "fixture.h"
#include "transport/exchange.h"

namespace icrw::testing {
namespace {

using ExchangeTest = AttachedPortTest;

// The BCC is the XOR of the bytes before it: 60 ^ 01 ^ 36 = 57, followed by the end byte 03. The
// response text keeps the BCC (60 ^ 02 ^ 01 ^ AA = C9) but drops the end byte.
TEST_F(ExchangeTest, SendsFrameWithBccAndEndByteAndReturnsResponseText) {
    answer_raw("60 02 01 AA C9 03");
    EXPECT_EQ(exchange("600136"), 0);
    ASSERT_EQ(script->written.size(), 1u);
    EXPECT_EQ(written_hex(0), "6001365703");
    EXPECT_EQ(response(), "600201AAC9");
    EXPECT_EQ(context().last_status, ST_OK);
    EXPECT_EQ(script->purges, 2) << "purged before the write and after the read";
}

// LEN 03 covers 01 03 03, so the end byte is expected only after the BCC 62, as the seventh byte.
// Each read takes one byte, hence 7 reads with the two 77 bytes left alone.
TEST_F(ExchangeTest, StopsReadingAtTheEndByteAndTreats03ElsewhereAsContent) {
    // 03 as data and as LEN; bytes after the end byte are never read.
    answer_raw("60 03 01 03 03 62 03 77 77");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(response(), "60030103036" "2");
    EXPECT_EQ(script->reads, 7);
}

// The 03 among the noise must not end the frame, because the end byte counts only once a start
// byte 60 has been seen. The noise does not appear in the response text.
TEST_F(ExchangeTest, SkipsNoiseBeforeTheStartByte) {
    answer_raw("00 FF 03 60 01 01 60 03");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(response(), "60010160");
}

// Four E0 answers cause four resends, which with the first write makes five frames. The fifth E0
// ends the exchange without a further write, so the failing half also counts five.
TEST_F(ExchangeTest, ResendsOnE0UntilTheFifth) {
    for (int i = 0; i < 4; ++i) answer("6001E0");
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    ASSERT_EQ(script->written.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(written_hex(i), "6001365703");
    EXPECT_EQ(context().resend_counter, 0);

    script->written.clear();
    clear_line();
    for (int i = 0; i < 5; ++i) answer("6001E0");
    EXPECT_NE(exchange("600136"), 0);
    EXPECT_EQ(context().last_status, ST_RESEND_LIMIT);
    EXPECT_EQ(script->written.size(), 5u);
    EXPECT_EQ(response(), "6001E081") << "the last answer's response text stays";
}

// The right BCC would be 81. The E0 status is acted on before the BCC is tested; otherwise the
// second write would be the repeat request 6001E08103 and not the original frame.
TEST_F(ExchangeTest, E0AnswerIsResentEvenWithABadBcc) {
    answer_raw("60 01 E0 00 03");
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(written_hex(1), "6001365703");
}

// The right BCC for 60 01 01 is 60, so 00 is a mismatch. The repeat request is itself a frame with
// command E0: 60 ^ 01 ^ E0 = 81. The fifth mismatch gives up, so at most four repeat requests
// follow the original.
TEST_F(ExchangeTest, RepeatRequestOnBccMismatchUntilTheFifth) {
    for (int i = 0; i < 4; ++i) answer_raw("60 01 01 00 03");
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    ASSERT_EQ(script->written.size(), 5u);
    EXPECT_EQ(written_hex(0), "6001365703");
    for (int i = 1; i < 5; ++i) EXPECT_EQ(written_hex(i), "6001E08103");

    script->written.clear();
    clear_line();
    for (int i = 0; i < 5; ++i) answer_raw("60 01 01 00 03");
    EXPECT_NE(exchange("600136"), 0);
    EXPECT_EQ(context().last_status, ST_NAK_LIMIT);
    EXPECT_EQ(script->written.size(), 5u) << "the request and four repeat requests";
    EXPECT_EQ(request_hex(), "6001E0") << "the repeat request took the request's place";
}

// The repeat request overwrites the stored request, so a later E0 resends that one and the
// original 600136 is not sent a second time.
TEST_F(ExchangeTest, AfterARepeatRequestAnE0RepeatsTheRepeatRequest) {
    answer_raw("60 01 01 00 03");
    answer("6001E0");
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    ASSERT_EQ(script->written.size(), 3u);
    EXPECT_EQ(written_hex(1), "6001E08103");
    EXPECT_EQ(written_hex(2), "6001E08103");
}

// Eight retries in all would pass a shared limit of five. With separate counters each kind stops
// at four, and the good answer ends the exchange after 1 + 8 = 9 writes.
TEST_F(ExchangeTest, RetryKindsAreCountedApartWithinOneExchange) {
    // Four of each kind interleaved stay below both limits.
    for (int i = 0; i < 4; ++i) {
        answer("6001E0");
        answer_raw("60 01 01 00 03");
    }
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(script->written.size(), 9u);
}

// With 04 where the end byte belongs, the frame is not complete and reading goes on until the line
// falls silent. That is a timeout, which is not retried, so there is a single write.
TEST_F(ExchangeTest, WrongEndByteThenSilenceIsAReadTimeout) {
    answer_raw("60 01 01 60 04");
    EXPECT_EQ(exchange("600136"), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_EQ(script->written.size(), 1u);
}

// The first read that yields nothing ends the exchange; there is no second read and no resend.
TEST_F(ExchangeTest, SilentReaderIsAReadTimeout) {
    silence();
    EXPECT_EQ(exchange("600136"), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_EQ(script->reads, 1);
}

// A frame takes LEN + 4 bytes: start, LEN, the counted bytes, BCC and end byte. LEN 253 would need
// 257, one more than the 256 reads allowed.
TEST_F(ExchangeTest, AnswerLongerThanTheReadBoundIsCutAndRepeated) {
    // LEN 253 cannot complete within 256 reads: the cut answer fails the BCC
    // test and the repeat request follows.
    std::string long_answer = "60FD01";
    for (int i = 0; i < 253; ++i) long_answer += "00";
    answer_raw(long_answer);
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(script->reads, 256 + 5) << "256 reads, then the five bytes of the answer to the repeat";
    EXPECT_EQ(written_hex(1), "6001E08103");
}

// LEN FC is 252, the status byte and 251 data bytes, so the frame is exactly 256 bytes long.
// Without its end byte that leaves 255 bytes, or 510 hex digits, of response text.
TEST_F(ExchangeTest, LongestAnswerThatFitsArrivesWhole) {
    std::string text = "60FC01";
    for (int i = 0; i < 251; ++i) text += "5A";
    answer(text);
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(response().size(), 510u);
}

// Running out of reads is handled like a BCC mismatch and not like a timeout: bytes did arrive, so
// the reader is asked to repeat.
TEST_F(ExchangeTest, NoiseWithoutAStartByteUsesUpTheReadsThenRepeats) {
    answer_raw(std::string(512, 'F'));  // 256 bytes of FF
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(written_hex(1), "6001E08103");
}

// Only 3 of the 5 frame bytes go out. The exchange then fails before it reads, since a cut request
// cannot be expected to bring an answer.
TEST_F(ExchangeTest, ShortWriteIsAWriteTimeout) {
    script->write_limit = 3;
    EXPECT_EQ(exchange("600136"), -1);
    EXPECT_EQ(context().last_status, ST_WRITE_TIMEOUT);
    EXPECT_EQ(script->reads, 0);
}

// With the port object gone the exchange reports the same status as a failed write, so callers
// need no separate case for it.
TEST_F(ExchangeTest, NoPortOpenIsAWriteTimeoutAtOnce) {
    context().port.reset();
    EXPECT_EQ(exchange("600136"), -1);
    EXPECT_EQ(context().last_status, ST_WRITE_TIMEOUT);
}

// A request needs at least three bytes: start, LEN and command. "6001" stops just short of that.
// The refusal is 1 with ST_PARAM1, unlike the -1 of the port failures, and nothing is written.
TEST_F(ExchangeTest, ARequestWithoutACommandByteIsRefusedWithoutSendingOrRetrying) {
    for (const char* request : {"", "60", "6001"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(exchange(request), 1);
        EXPECT_EQ(context().last_status, ST_PARAM1);
    }
    EXPECT_TRUE(script->written.empty());
}

// The counters live in the context and outlast a single exchange. A count left over from one
// exchange would use up retries of the next, so they must return to zero after a success and also
// after a timeout that follows a resend.
TEST_F(ExchangeTest, CountersAreZeroAfterEveryEnd) {
    answer("6001E0");
    answer_raw("60 01 01 00 03");
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(context().resend_counter, 0);
    EXPECT_EQ(context().nak_counter, 0);
    answer("6001E0");
    silence();
    EXPECT_EQ(exchange("600136"), -1);
    EXPECT_EQ(context().resend_counter, 0);
    EXPECT_EQ(context().nak_counter, 0);
}

}  // namespace
}  // namespace icrw::testing
