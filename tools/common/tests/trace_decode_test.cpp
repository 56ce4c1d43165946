// The trace decoder on traces written by the library itself (the frame
// exchange against a scripted reader, with tracing on) and on files the
// library could not have written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/context.h"
#include "fixture.h"
#include "icrw/icrw.h"
#include "transport/exchange.h"
#include "common/trace_decode.h"

namespace icrw::testing {
namespace {

using tool::BccCheck;
using tool::FrameShape;
using tool::RecordKind;
using tool::Trace;
using tool::TraceRecord;

// A missing field comes back as a text naming it, so a failed comparison says which field was
// absent instead of crashing. If two fields share a name, the first one wins.
std::string field(const TraceRecord& r, const std::string& name) {
    for (const tool::Field& f : r.fields)
        if (f.name == name) return f.value;
    return "<no field " + name + ">";
}

// Matches a part of a note, so the tests pin only the words that matter. It looks at notes alone;
// what makes a trace malformed is kept in the problems.
bool has_note(const TraceRecord& r, const std::string& part) {
    for (const std::string& n : r.notes)
        if (n.find(part) != std::string::npos) return true;
    return false;
}

// A library with a scripted reader and tracing on; trace() stops tracing
// and decodes what the library wrote.
class LibraryTraceTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        attach();
        // The test's name is part of the path, so tests of this fixture do not write over each
        // other's trace.
        path_ = ::testing::TempDir() + "icrw-trace-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A fatal failure here keeps the test body from running, so no test goes on without its
        // trace file.
        ASSERT_EQ(enterdebug(path_.c_str(), 1), 0);
    }
    void TearDown() override {
        std::remove(path_.c_str());
        LibraryTest::TearDown();
    }
    // The request is hex without BCC and end byte; "600136" reaches the trace as 60 01 36 57 03.
    int32_t exchange(const char* request) {
        ExchangeBuffer buffer;
        return exchange_bytes(buffer, request);
    }
    // Tracing stops before the file is read, so call this, or trace(), after the last exchange
    // that should be recorded.
    std::vector<uint8_t> file_bytes() {
        enterdebug("", 0);
        // Binary mode matters because each mark begins with 0D 0A, which a text-mode read could
        // translate on Windows.
        std::ifstream in(path_, std::ios::binary);
        // A file that cannot be opened gives no bytes and thus no records, which the size checks
        // in the tests catch.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    Trace trace() { return tool::trace_decode(file_bytes()); }

    std::string path_;
};

TEST_F(LibraryTraceTest, PlainExchangeGivesARequestAndItsAnswer) {
    answer("600101");
    ASSERT_EQ(exchange("600136"), 0);
    const Trace t = trace();
    // The size is asserted, not just expected, because the lines below index the records.
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_FALSE(t.malformed());
    EXPECT_EQ(t.records[0].kind, RecordKind::request);
    EXPECT_EQ(t.records[0].name, "close-reader");
    // The BCC is the XOR of the bytes before it: 60 ^ 01 ^ 36 = 57.
    EXPECT_EQ(tool::hex_text(t.records[0].frame), "6001365703");
    EXPECT_EQ(t.records[0].bcc, BccCheck::ok);
    EXPECT_EQ(t.records[1].kind, RecordKind::answer);
    EXPECT_EQ(t.records[1].name, "ok");
    EXPECT_EQ(t.records[1].shape, FrameShape::complete);
    EXPECT_EQ(t.records[1].bcc, BccCheck::ok);
}

TEST_F(LibraryTraceTest, NoiseBeforeTheStartByteIsShownApart) {
    // The noise includes 03, the end byte, on purpose: before a start byte it must not end the
    // answer.
    answer_raw("00 FF 03 60 01 01 60 03");
    ASSERT_EQ(exchange("600136"), 0);
    const Trace t = trace();
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_FALSE(t.malformed());
    EXPECT_EQ(tool::hex_text(t.records[1].noise), "00FF03");
    EXPECT_EQ(tool::hex_text(t.records[1].frame), "6001016003");
    EXPECT_TRUE(has_note(t.records[1], "3 noise bytes"));
    // The printed number counts from 1, so records[1] is shown as record 2.
    const std::string line = tool::trace_format_record(2, t.records[1]);
    EXPECT_NE(line.find("[00 FF 03] 60 01 01 60 03"), std::string::npos) << line;
}

TEST_F(LibraryTraceTest, ResendsAfterE0AreCounted) {
    answer("6001E0");
    answer("6001E0");
    answer("600101");
    ASSERT_EQ(exchange("600136"), 0);
    const Trace t = trace();
    // Three sends of the same frame, each with its answer: requests sit at 0, 2 and 4, answers at
    // 1, 3 and 5.
    ASSERT_EQ(t.records.size(), 6u);
    EXPECT_FALSE(t.malformed());
    EXPECT_EQ(t.records[1].name, "resend-request");
    // A request counts as a resend only if the answer before it had status E0 and the frame is
    // byte for byte the last one sent, so the first request carries no such note.
    EXPECT_TRUE(has_note(t.records[2], "resend 1"));
    EXPECT_TRUE(has_note(t.records[4], "resend 2"));
    EXPECT_FALSE(has_note(t.records[0], "resend"));
    EXPECT_EQ(t.records[5].name, "ok");
}

TEST_F(LibraryTraceTest, DamagedAnswerIsFollowedByARepeatRequestAnsweredForTheCommand) {
    // The right BCC would be 29, so the 00 here cannot pass by chance.
    answer_raw("60 06 01 0A 1B 2C 3D 4E 00 03");  // serial number, BCC wrong
    answer("6006010A1B2C3D4E");
    ASSERT_EQ(exchange("6003310011"), 0);
    const Trace t = trace();
    ASSERT_EQ(t.records.size(), 4u);
    // A bad BCC in an answer is a note, not a problem: the line can damage an answer, and the
    // trace that records it is still well formed. A bad BCC in a request would be a problem.
    EXPECT_FALSE(t.malformed()) << tool::trace_format(t);
    EXPECT_EQ(t.records[1].bcc, BccCheck::bad);
    EXPECT_TRUE(has_note(t.records[1], "repeat"));
    EXPECT_EQ(t.records[2].name, "repeat-request");
    EXPECT_EQ(tool::hex_text(t.records[2].frame), "6001E08103");
    // The answer to the repeat request is read as the open-card answer.
    EXPECT_EQ(field(t.records[3], "serial"), "0A1B2C3D4E");
}

TEST_F(LibraryTraceTest, KeysOfLoadKeyAndTrailerWritesShowAsRedacted) {
    answer("600101");
    answer("600101");
    ASSERT_EQ(loadkey_h(1, 5, "A0A1A2A3A4A5"), 0);
    ASSERT_EQ(writekey_h(1, 3, "B0B1B2B3B4B5" "FF078069" "C0C1C2C3C4C6"), 0);
    const Trace t = trace();
    ASSERT_EQ(t.records.size(), 4u);
    EXPECT_FALSE(t.malformed()) << tool::trace_format(t);

    const TraceRecord& load = t.records[0];
    EXPECT_EQ(load.name, "load-key");
    EXPECT_EQ(field(load, "key"), "B");
    EXPECT_EQ(field(load, "key-number"), "5");
    EXPECT_EQ(field(load, "key-bytes"), "redacted");
    EXPECT_EQ(load.bcc, BccCheck::redacted);
    // The frame is copied straight from the file, so this shows that the library never wrote the
    // key, not merely that the decoder hides it.
    EXPECT_EQ(tool::hex_text(load.frame).find("A0A1"), std::string::npos);

    const TraceRecord& trailer = t.records[2];
    EXPECT_EQ(trailer.name, "write-trailer");
    // The trailer is the last of the sector's four blocks: 3 * 4 + 3 = 15.
    EXPECT_EQ(field(trailer, "block"), "15 (sector 3, trailer)");
    EXPECT_EQ(field(trailer, "key-a"), "redacted");
    EXPECT_EQ(field(trailer, "access"), "FF078069");
    EXPECT_EQ(field(trailer, "key-b"), "redacted");
    const std::string line = tool::trace_format_record(3, trailer);
    EXPECT_NE(line.find("bcc not checked: redacted"), std::string::npos) << line;
}

// A trailer read's answers are traced as zero bytes: the one that
// validated with its start, LEN and status, the others as a count. The
// decoder says so and shows no field of the keys' bytes.
TEST_F(LibraryTraceTest, KeysOfATrailerReadShowAsRedacted) {
    const std::string answer_text = "601101" "A0A1A2A3A4A5" "FF078069" "B0B1B2B3B4B5";
    std::string damaged = hex_of(frame_of(answer_text));
    // The frame ends in BCC and end byte, two hex digits each, so the BCC starts four digits from
    // the end. The true value is 61, so 00 makes the answer fail.
    damaged.replace(damaged.size() - 4, 2, "00");  // BCC
    // AA is one byte of noise. With the 21 bytes of the frame (LEN 17 + 4) it makes the 22 bytes
    // that the count record must show.
    answer_raw("AA" + damaged);
    answer_raw("AA" + hex_of(frame_of(answer_text)));
    char out[33];
    // Block 7 is the trailer of sector 1, so its answer can carry keys and is traced redacted.
    ASSERT_EQ(readblock_h(0, 7, out), 0);
    const Trace t = trace();
    ASSERT_EQ(t.records.size(), 4u) << tool::trace_format(t);
    EXPECT_FALSE(t.malformed()) << tool::trace_format(t);
    EXPECT_EQ(t.records[0].bcc, BccCheck::ok) << "the request carries no key";

    const TraceRecord& count = t.records[1];
    EXPECT_EQ(count.shape, FrameShape::redacted);
    EXPECT_EQ(count.name, "redacted");
    EXPECT_EQ(count.frame.size(), 22u);
    EXPECT_TRUE(has_note(count, "22 bytes received, redacted")) << tool::trace_format_record(2, count);
    EXPECT_TRUE(has_note(t.records[2], "asks the reader to send its last answer again"));

    const TraceRecord& read = t.records[3];
    EXPECT_EQ(read.shape, FrameShape::complete);
    EXPECT_EQ(read.name, "ok");
    // The noise byte AA was written as 00; the decoder takes the zeros before the start byte as
    // noise, so its value is lost but its count is kept.
    EXPECT_EQ(read.noise.size(), 1u);
    // LEN 17 counts the status byte as well, which leaves 16 data bytes.
    EXPECT_EQ(field(read, "data"), "redacted (16 bytes)");
    EXPECT_EQ(read.bcc, BccCheck::redacted);
    const std::string line = tool::trace_format_record(4, read);
    EXPECT_NE(line.find("bytes redacted: an answer that can carry keys shows only its start, LEN and status bytes"),
              std::string::npos) << line;
    EXPECT_NE(line.find("bcc not checked: redacted"), std::string::npos) << line;
    const std::string all = tool::trace_format(t);
    // Frames print with spaces between bytes and field values without, so both spellings are
    // searched. The access bytes must be gone too, since nothing after the status byte is shown.
    for (const char* key_part : {"A0 A1", "B0 B1", "A0A1", "B0B1", "FF 07"})
        EXPECT_EQ(all.find(key_part), std::string::npos) << key_part << " in\n" << all;
}

TEST_F(LibraryTraceTest, SilenceFailedWritesAndCutAnswersAreMarked) {
    // Each exchange on a line as open_reader leaves it: no confirmation.
    silence();
    EXPECT_NE(exchange("600136"), 0);
    line_forget();
    // LEN 5 promises a frame of 9 bytes, of which only 4 arrive.
    answer_raw("60 05 01 02");  // then silence: the answer stops short
    EXPECT_NE(exchange("60013E"), 0);
    line_forget();
    // The port now takes no bytes, so the trace gets a request mark with no frame and no answer
    // mark after it.
    script->write_limit = 0;
    EXPECT_NE(exchange("600136"), 0);
    const Trace t = trace();
    // Two requests with an answer record each, and the unsent request alone.
    ASSERT_EQ(t.records.size(), 5u) << tool::trace_format(t);
    EXPECT_FALSE(t.malformed()) << tool::trace_format(t);
    EXPECT_EQ(t.records[1].shape, FrameShape::empty);
    EXPECT_TRUE(has_note(t.records[1], "silent"));
    EXPECT_EQ(t.records[3].shape, FrameShape::incomplete);
    EXPECT_EQ(tool::hex_text(t.records[3].frame), "60050102");
    EXPECT_EQ(t.records[4].shape, FrameShape::empty);
    EXPECT_TRUE(has_note(t.records[4], "not sent"));
}

// The line's confirmation after a time-out reads past the late answers (a
// trailer's here, and far more than 256 bytes of them) and traces them as
// a count of 00 before its own: the decoder reads that as what it is.
TEST_F(LibraryTraceTest, TheLinesConfirmationReadsPastLateAnswers) {
    silence();
    EXPECT_NE(exchange("6003320007"), 0);
    // One late answer is 21 bytes once its end byte is added. Its BCC is 00 where 70 would be
    // right.
    const std::string trailer = "601101" + std::string(32, 'B') + "00";
    std::string late;
    // 15 * 21 = 315 bytes, more than the 256 reads allowed for one answer.
    for (int i = 0; i < 15; ++i) late += trailer + "03";
    answer_raw(late + "600701494352570100" "68" "03");
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    const Trace t = trace();
    // The silent exchange, the confirmation and the second command give two records each.
    ASSERT_EQ(t.records.size(), 6u) << tool::trace_format(t);
    EXPECT_FALSE(t.malformed()) << tool::trace_format(t);
    EXPECT_EQ(t.records[2].name, "reader-info");
    EXPECT_EQ(t.records[3].shape, FrameShape::complete);
    EXPECT_TRUE(has_note(t.records[3], "earlier answers")) << tool::trace_format(t);
    EXPECT_EQ(tool::trace_format(t).find("BB BB"), std::string::npos);
}

TEST_F(LibraryTraceTest, AnAnswerWithoutStartByteIsCutAfter256Reads) {
    // 300 bytes of 11, which is neither the start byte nor the end byte, so the reading can only
    // stop at its limit.
    answer_raw(std::string(300 * 2, '1'));
    silence();  // the repeat request then gets no answer
    EXPECT_NE(exchange("600136"), 0);
    const Trace t = trace();
    ASSERT_EQ(t.records.size(), 4u) << tool::trace_format(t);
    EXPECT_FALSE(t.malformed()) << tool::trace_format(t);
    EXPECT_EQ(t.records[1].shape, FrameShape::cut);
    EXPECT_EQ(t.records[1].noise.size(), 256u);
    EXPECT_EQ(t.records[2].name, "repeat-request");
}

TEST_F(LibraryTraceTest, CardDataHoldingTheMarkBytesDoesNotSplitAFrame) {
    // Block data 0D 0A 73 3A ("\r\ns:") and 0D 0A 72 3A ("\r\nr:").
    const std::string data = "0D0A733A0D0A723A0D0A733A0D0A723A";
    answer("601101" + data);
    // LEN 13 hex is 19: the command, two bytes before the data and 16 of data. The decoder looks
    // for the answer mark right after LEN + 4 = 23 bytes and so passes over the marks within the
    // data.
    const std::string request = "6013330004" + data;
    ASSERT_EQ(exchange(request.c_str()), 0);
    const Trace t = trace();
    ASSERT_EQ(t.records.size(), 2u) << tool::trace_format(t);
    EXPECT_FALSE(t.malformed()) << tool::trace_format(t);
    EXPECT_EQ(field(t.records[0], "data"), data);
    EXPECT_EQ(field(t.records[1], "data"), data);
}

TEST(TraceFieldsTest, RequestsNameTheirFields) {
    struct Case {
        const char* frame_hex;  // request frame without BCC and end byte
        const char* name;
        const char* field;
        const char* value;
    };
    // Worked values: block 0D is 13, and 13 / 4 gives sector 3; the write-file offset comes from
    // 02 and 05 as 2 * 16 + 5 = 37. Amounts are signed, so FFFFFFFF is -1, and their byte order
    // depends on the command.
    const Case cases[] = {
        {"600332000D", "read-block", "block", "13 (sector 3)"},
        {"600332010D", "read-block", "key", "B"},
        {"600A39000102020503A1B2C3", "write-file", "offset", "37"},
        {"600A39000102020503A1B2C3", "write-file", "data", "A1B2C3"},
        {"60063B0001020103", "read-file", "first-block", "1"},
        {"6007FB000102030103", "read-file-x", "file", "0203"},
        {"60083D000102E8030000", "decrement", "amount", "1000 (E8030000, little-endian)"},
        {"600852000102000003E8", "decrement-purse-file", "amount", "1000 (000003E8, big-endian)"},
        {"600851000100FFFFFFFF", "decrement-purse", "amount", "-1 (FFFFFFFF, big-endian)"},
        {"600553010700" "01", "check-purse", "sector", "7"},
        {"600337" "0001", "select-application", "app", "0001"},
        {"600137", "select-application", "", ""},
        {"6005F152111500", "open-card-x", "selector", "52"},
        {"6003312600", "open-more-card", "", ""},
        {"6002C102", "set-line-speed", "speed", "19200"},
        {"6004B00303E8", "beep", "duration", "1000"},
        {"6008352024050612300" "0", "clock-set", "clock", "2024-05-06 12:30:00"},
        {"60058800A40400", "pro-apdu", "apdu", "00A40400"},
        {"60017F", "command 7F", "", ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = {0x0D, 0x0A, 0x73, 0x3A};
        const Bytes frame = frame_of(c.frame_hex);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        // With no answer mark behind it, the request is reported as having a problem. That is
        // expected here, so only its name and fields are checked.
        const Trace t = tool::trace_decode(bytes);
        ASSERT_FALSE(t.records.empty()) << c.frame_hex;
        EXPECT_EQ(t.records[0].name, c.name) << c.frame_hex;
        // An empty field name marks a row that checks the record's name alone.
        if (*c.field != '\0') {
            EXPECT_EQ(field(t.records[0], c.field), c.value) << c.frame_hex;
        }
    }
}

TEST(TraceFieldsTest, AnswersNameTheirDataByTheCommandAnswered) {
    struct Case {
        const char* request;
        const char* answer;
        const char* name;
        const char* field;
        const char* value;
    };
    // The trailer row holds nonzero bytes after the status, which is not the redacted form, so the
    // decoder falls back to the plain reading and can show the access bytes.
    const Case cases[] = {
        {"600553000100" "00", "600501E8030000", "ok", "value", "1000 (E8030000, little-endian)"},
        {"600553000100" "00", "6001A0", "purse-insufficient", "", ""},
        {"600835" "20240506123000", "600189", "clock-set-failed", "", ""},
        {"6003310011", "600183", "not-mad", "", ""},
        {"60013E", "600701010203040506", "ok", "info", "010203040506"},
        {"60058800A40400", "600301" "9000", "ok", "sw", "9000"},
        {"600332000F", "6011" "01" "FFFFFFFFFFFF" "FF078069" "FFFFFFFFFFFF", "ok", "access",
         "FF078069"},
        {"600136", "600142", "status 42", "", ""},
    };
    for (const Case& c : cases) {
        // The request must come first: the decoder remembers its command and data, and picks the
        // answer's names and fields by them.
        std::vector<uint8_t> bytes = {0x0D, 0x0A, 0x73, 0x3A};
        const Bytes request = frame_of(c.request);
        bytes.insert(bytes.end(), request.begin(), request.end());
        bytes.insert(bytes.end(), {0x0D, 0x0A, 0x72, 0x3A});
        const Bytes answer = frame_of(c.answer);
        bytes.insert(bytes.end(), answer.begin(), answer.end());
        const Trace t = tool::trace_decode(bytes);
        ASSERT_EQ(t.records.size(), 2u) << c.answer;
        EXPECT_FALSE(t.malformed()) << tool::trace_format(t);
        EXPECT_EQ(t.records[1].name, c.name) << c.answer;
        if (*c.field != '\0') {
            EXPECT_EQ(field(t.records[1], c.field), c.value) << c.answer;
        }
    }
}

// Files the library cannot have written: each is decoded without a crash,
// and reported malformed (or not) as the row says.
TEST(MalformedTraceTest, EachShapeOfDamageIsReported) {
    struct Case {
        const char* name;
        const char* hex;
        bool malformed;
    };
    // A request is written whole, so a wrong LEN or BCC in it is damage. An answer may stop
    // anywhere by time-out, so LEN 255 with nothing after the status, or a bare answer mark, is
    // well formed. A bare request mark is a failed write.
    const Case cases[] = {
        {"empty file", "", false},
        {"bytes and no mark", "0102030405", true},
        {"garbage before the first record", "FFFF" "0D0A733A" "6001365703" "0D0A723A", true},
        {"mark only, trace ends", "0D0A733A", false},
        {"request cut inside its frame", "0D0A733A" "600836", true},
        {"request whose LEN lies", "0D0A733A" "6005365703" "0D0A723A", true},
        {"request with a wrong BCC", "0D0A733A" "6001365803" "0D0A723A", true},
        {"answer without a request", "0D0A723A" "6001016003", true},
        {"two answers to one request",
         "0D0A733A" "6001365703" "0D0A723A" "6001016003" "0D0A723A" "6001016003", true},
        {"bytes after a complete answer", "0D0A733A" "6001365703" "0D0A723A" "6001016003" "AABB",
         true},
        {"LEN 255 and nothing more", "0D0A733A" "6001365703" "0D0A723A" "60FF01", false},
        {"answer mark at the very end", "0D0A733A" "6001365703" "0D0A723A", false},
        {"half a mark", "0D0A73", true},
    };
    for (const Case& c : cases) {
        // The rows spell out BCC and end byte themselves, so that they can be wrong.
        const Trace t = tool::trace_decode(bytes_of(c.hex));
        EXPECT_EQ(t.malformed(), c.malformed) << c.name << "\n" << tool::trace_format(t);
        (void)tool::trace_format(t);
    }
    // The garbage row is malformed at its first record only.
    const Trace g = tool::trace_decode(bytes_of("FFFF" "0D0A733A" "6001365703" "0D0A723A"));
    // The garbage ends at the first mark, the request follows, and the bare answer mark still
    // yields a record of its own.
    ASSERT_EQ(g.records.size(), 3u);
    EXPECT_EQ(g.records[0].kind, RecordKind::garbage);
}

TEST(MalformedTraceTest, EveryPrefixAndRandomBytesDecodeWithoutCrash) {
    Bytes trace = bytes_of("0D0A733A" "6009340105000000000000" "3D03" "0D0A723A" "FF" "6001016003");
    for (int i = 0; i < 3; ++i) trace.insert(trace.end(), trace.begin(), trace.end());
    // Starts at the empty input and cuts at each byte, so that marks, LEN bytes and frames are all
    // broken off midway.
    for (std::size_t n = 0; n <= trace.size(); ++n)
        (void)tool::trace_format(tool::trace_decode(std::span(trace.data(), n)));

    // A fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
    std::mt19937 random(7);
    // Only bytes that mean something to the decoder: those of the marks, the start and end bytes,
    // short and longest LEN, and the resend status. Evenly random bytes would hardly ever form a
    // mark.
    const uint8_t alphabet[] = {0x0D, 0x0A, 0x73, 0x72, 0x3A, 0x60, 0x03, 0x01, 0xE0, 0xFF};
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes(random() % 600);
        for (uint8_t& b : bytes) b = alphabet[random() % sizeof alphabet];
        const Trace t = tool::trace_decode(bytes);
        std::size_t covered = 0;
        for (const TraceRecord& r : t.records) covered = std::max(covered, r.offset);
        // A record must not claim to start beyond the input, however broken the bytes are.
        EXPECT_LE(covered, bytes.size());
        (void)tool::trace_format(t);
    }
}

}  // namespace
}  // namespace icrw::testing
