// The frame trace, file by file: every test drives exchanges against the
// scripted port with tracing on and compares the whole trace file, byte for
// byte, with the records it must hold. Trace files live in a directory made
// for each test under the system's temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw_ext.h"
#include "transport/exchange.h"

namespace icrw::testing {
namespace {

namespace fs = std::filesystem;

// Record marks as hex text.
const std::string kS = "0D0A733A";  // "\r\ns:"
const std::string kR = "0D0A723A";  // "\r\nr:"

class TraceTest : public AttachedPortTest {
protected:
    void SetUp() override {
        AttachedPortTest::SetUp();
        // Test processes run side by side: a random name, and another one
        // if it is taken.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const fs::path candidate = fs::temp_directory_path() / ("icrw-trace-" + std::to_string(random()));
            if (fs::create_directory(candidate)) dir_ = candidate;
        }
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        AttachedPortTest::TearDown();  // closes any trace file first
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    int32_t start(const std::string& p) { return enterdebug(p.c_str(), 1); }
    int32_t stop() { return enterdebug(nullptr, 0); }
    static std::string file_hex(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        EXPECT_TRUE(in) << p;
        return hex_of(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }

    fs::path dir_;
};

TEST_F(TraceTest, CloseReaderLeavesOneRequestAndOneAnswerRecord) {
    ASSERT_EQ(start(path("close.trace")), 0);
    answer_raw("60 01 01 60 03");
    EXPECT_EQ(close_reader(), 0);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(file_hex(path("close.trace")), "0D0A733A6001365703" "0D0A723A6001016003");
}

// One exchange of "600136" under a scripted reader, and the whole file.
struct ExchangeCase {
    const char* name;
    std::vector<const char*> answers;  // raw bytes, one per write
    std::size_t write_limit;
    std::string file;
};

const std::string kRequest = "6001365703";
const std::string kRepeat = "6001E08103";

const ExchangeCase kExchangeCases[] = {
    {"noise_before_the_start_byte_is_in_the_answer_record",
     {"00 FF 03 60 01 01 60 03"}, SIZE_MAX, kS + kRequest + kR + "00FF036001016003"},
    {"two_e0_answers_give_three_pairs",
     {"60 01 E0 81 03", "60 01 E0 81 03", "60 01 01 60 03"}, SIZE_MAX,
     kS + kRequest + kR + "6001E08103" + kS + kRequest + kR + "6001E08103" + kS + kRequest + kR +
         "6001016003"},
    {"bcc_mismatch_adds_a_repeat_request_pair",
     {"60 01 01 00 03", "60 01 01 60 03"}, SIZE_MAX,
     kS + kRequest + kR + "6001010003" + kS + kRepeat + kR + "6001016003"},
    {"short_write_leaves_the_request_mark_alone", {"60 01 01 60 03"}, 3, kS},
    {"silent_reader_leaves_an_empty_answer_record", {""}, SIZE_MAX, kS + kRequest + kR},
    {"answer_cut_by_silence_keeps_the_bytes_read",
     {"60 01 01 60 04"}, SIZE_MAX, kS + kRequest + kR + "6001016004"},
    {"bytes_after_the_end_byte_are_not_read",
     {"60 01 01 60 03 77 77"}, SIZE_MAX, kS + kRequest + kR + "6001016003"},
};

class TraceExchangeTest : public TraceTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(TraceExchangeTest, FileHoldsExactlyTheRecords) {
    const ExchangeCase& c = GetParam();
    for (const char* a : c.answers) answer_raw(a);
    script->write_limit = c.write_limit;
    ASSERT_EQ(start(path("t.trace")), 0);
    exchange("600136");
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(file_hex(path("t.trace")), c.file);
}

INSTANTIATE_TEST_SUITE_P(Records, TraceExchangeTest, ::testing::ValuesIn(kExchangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TraceTest, NoPortOpenLeavesTheRequestMarkAlone) {
    context().port.reset();
    ASSERT_EQ(start(path("t.trace")), 0);
    EXPECT_EQ(exchange("600136"), -1);
    stop();
    EXPECT_EQ(file_hex(path("t.trace")), kS);
}

TEST_F(TraceTest, TwoFilesInARowSplitTheRecordsAtTheSecondCall) {
    answer("600101");
    answer("600101");
    ASSERT_EQ(start(path("a.trace")), 0);
    exchange("600136");
    ASSERT_EQ(start(path("b.trace")), 0);
    exchange("6002B005");
    stop();
    EXPECT_EQ(file_hex(path("a.trace")), kS + kRequest + kR + "6001016003");
    EXPECT_EQ(file_hex(path("b.trace")), kS + "6002B005D703" + kR + "6001016003");
}

TEST_F(TraceTest, PathInAMissingDirectoryTurnsTracingOff) {
    ASSERT_EQ(start(path("a.trace")), 0);
    answer("600101");
    exchange("600136");
    context().operation_code = OP_BEEP;

    EXPECT_EQ(start(path("missing/b.trace")), 1);
    EXPECT_EQ(context().last_status, ST_TRACE_OPEN);
    EXPECT_EQ(context().trace_flag, 0);
    EXPECT_EQ(context().trace_file, nullptr);
    EXPECT_EQ(context().operation_code, OP_BEEP) << "enterdebug stores no operation code";

    // The old file was closed with what it had; nothing more is traced.
    answer("600101");
    exchange("600136");
    EXPECT_EQ(file_hex(path("a.trace")), kS + kRequest + kR + "6001016003");
    EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(TraceTest, AnExistingFileIsEmptiedWhenTracingStarts) {
    {
        std::ofstream old(path("t.trace"), std::ios::binary);
        old << "an earlier session's records";
    }
    ASSERT_EQ(start(path("t.trace")), 0);
    EXPECT_EQ(fs::file_size(path("t.trace")), 0u);
    answer("600101");
    exchange("600136");
    stop();
    EXPECT_EQ(file_hex(path("t.trace")), kS + kRequest + kR + "6001016003");
}

TEST_F(TraceTest, NullPathChangesNothing) {
    // Off stays off.
    context().nak_counter = 2;
    EXPECT_EQ(enterdebug(nullptr, 1), 1);
    EXPECT_EQ(context().last_status, ST_PARAM1);
    EXPECT_EQ(context().nak_counter, 0);
    EXPECT_EQ(context().trace_flag, 0);
    EXPECT_EQ(context().trace_file, nullptr);

    // On stays on, into the same file.
    ASSERT_EQ(start(path("t.trace")), 0);
    std::FILE* file = context().trace_file;
    EXPECT_EQ(enterdebug(nullptr, 1), 1);
    EXPECT_EQ(context().last_status, ST_PARAM1);
    EXPECT_EQ(context().trace_flag, 1);
    EXPECT_EQ(context().trace_file, file);
    answer("600101");
    exchange("600136");
    stop();
    EXPECT_EQ(file_hex(path("t.trace")), kS + kRequest + kR + "6001016003");
}

TEST_F(TraceTest, StoppingWhenOffReportsOk) {
    context().last_status = 128;
    EXPECT_EQ(enterdebug(path("never").c_str(), 0), 0);
    EXPECT_EQ(context().last_status, ST_OK);
    EXPECT_FALSE(fs::exists(path("never")));
}

// A frame with key bytes is traced with them, and its BCC, as zero.
TEST_F(TraceTest, LoadKeyRequestIsTracedWithItsKeyAndBccZeroed) {
    const std::string sent = hex_of(frame_of("600934000BA1B2C3D4E5F6"));
    answer("600101");
    ASSERT_EQ(start(path("t.trace")), 0);
    EXPECT_EQ(loadkey_h(0, 11, "A1B2C3D4E5F6"), 0);
    stop();
    EXPECT_EQ(written_hex(0), sent) << "the reader gets the real key";
    EXPECT_EQ(file_hex(path("t.trace")),
              kS + "600934000B" "000000000000" "00" "03" + kR + "6001016003");
}

TEST_F(TraceTest, TrailerWritesHaveBothKeysZeroedAndOtherBlocksStayAsSent) {
    const std::string key_a = "A1A2A3A4A5A6", access = "FF078069", key_b = "B1B2B3B4B5B6";
    const std::string data = key_a + access + key_b;
    // Trailers go out through writekey_h (by sector), other blocks through
    // writeblock_h, as the library sends them.
    const struct {
        const char* name;
        const char* block;
        int32_t number;  // sector of a trailer, else the block
        bool trailer;
    } cases[] = {
        {"trailer_of_sector_1", "07", 1, true},
        {"trailer_of_sector_0", "03", 0, true},
        {"trailer_of_sector_15", "3F", 15, true},
        {"data_block_4", "04", 4, false},
        {"data_block_6", "06", 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = std::string("60133300") + c.block + data;
        const std::string sent = hex_of(frame_of(command));
        const std::string traced = c.trailer ? "60133300" + std::string(c.block) + "000000000000" + access +
                                                   "000000000000" "00" "03"
                                             : sent;
        answer("600101");
        ASSERT_EQ(start(path("t.trace")), 0);
        EXPECT_EQ(c.trailer ? writekey_h(0, c.number, data.c_str()) : writeblock_h(0, c.number, data.c_str()), 0);
        stop();
        EXPECT_EQ(file_hex(path("t.trace")), kS + traced + kR + "6001016003");
        EXPECT_EQ(hex_of(script->written.back()), sent) << "the reader gets the real keys";
    }
}

// Whether any two consecutive bytes of a key stand anywhere in the file: a
// run of two is already more than the trace may show.
bool shows_key_run(const std::string& file_hex, const std::string& key_hex) {
    for (std::size_t i = 0; i + 4 <= key_hex.size(); i += 2)
        for (std::size_t at = file_hex.find(key_hex.substr(i, 4)); at != std::string::npos;
             at = file_hex.find(key_hex.substr(i, 4), at + 1))
            if (at % 2 == 0) return true;
    return false;
}

std::string zeros(std::size_t bytes) { return std::string(2 * bytes, '0'); }

// A trailer read answers with key A's place and key B. Whatever the line
// delivers, every byte received in the exchange is traced as 00, and only
// an answer that validated shows its start, LEN and status bytes: a LEN
// damaged to 05, a stray start byte, noise, and the rest of an answer cut
// after 256 reads that arrives with the repeat request all leave nothing
// of the keys. Other blocks' answers stay as read.
TEST_F(TraceTest, TrailerReadAnswersShowNoReceivedByteButAValidatedHead) {
    const std::string key_a = "A1A2A3A4A5A6", key_b = "B1B2B3B4B5B6";
    const std::string answer_text = "601101" + key_a + "FF078069" + key_b;
    const std::string good = hex_of(frame_of(answer_text));  // 21 bytes
    const std::string shown = "601101" + zeros(18);            // start, LEN, status
    std::string damaged_bcc = good, damaged_len = good;
    damaged_bcc.replace(good.size() - 4, 2, "00");
    damaged_len.replace(2, 2, "05");
    const std::string noise_240(480, '5');                     // 240 bytes 55
    const std::string read7 = hex_of(frame_of("6003320007"));
    const std::string read5 = hex_of(frame_of("6003320005"));
    const std::string repeat = kS + "6001E08103" + kR;
    const struct {
        const char* name;
        int32_t block;
        std::vector<std::string> answers;  // raw hex, one per request
        std::string file;
    } cases[] = {
        {"validated", 7, {good}, kS + read7 + kR + shown},
        {"after_noise", 7, {"AA" + good}, kS + read7 + kR + "00" + shown},
        {"repeated_after_a_bad_bcc", 7, {damaged_bcc, good}, kS + read7 + kR + zeros(21) + repeat + shown},
        {"len_damaged_to_05", 7, {damaged_len}, kS + read7 + kR + zeros(21)},
        {"stray_start_byte", 7, {"60" + good}, kS + read7 + kR + zeros(22)},
        // 240 bytes of noise and 16 of the answer fill the 256 reads; the
        // other 5 and the reader's repeat come with the repeat request.
        {"cut_after_256_reads", 7, {noise_240 + good.substr(0, 32), good.substr(32) + good},
         kS + read7 + kR + zeros(256) + repeat + zeros(5) + shown},
        {"refused", 7, {hex_of(frame_of("600181"))}, kS + read7 + kR + "600181" + zeros(2)},
        {"data_block", 5, {good}, kS + read5 + kR + good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_line();
        for (const std::string& a : c.answers) answer_raw(a);
        ASSERT_EQ(start(path("t.trace")), 0);
        char out[33] = {};
        readblock_h(0, c.block, out);
        stop();
        const std::string file = file_hex(path("t.trace"));
        EXPECT_EQ(file, c.file);
        if (c.block % 4 == 3) {
            EXPECT_FALSE(shows_key_run(file, key_a));
            EXPECT_FALSE(shows_key_run(file, key_b));
        }
    }
    // The caller still gets the block it asked for.
    answer(answer_text);
    char out[33] = {};
    EXPECT_EQ(readblock_h(0, 7, out), 0);
    EXPECT_STREQ(out, "A1A2A3A4A5A6FF078069B1B2B3B4B5B6");
}

// The exchange masks what the command declares, wherever it lies; with
// nothing declared a frame goes to the file as sent. A declared answer
// shows its head only at the declared size (or as status only).
TEST_F(TraceTest, TheExchangeMasksTheDeclaredBytesOnly) {
    protocol::Secrets declared;
    declared.request.ranges[0] = {1, 1};  // data byte 02
    declared.answer.ranges[0] = {0, 2};   // both data bytes
    declared.answer_data_size = 2;
    answer("600301AABB");
    answer("600301AABB");
    answer("600401AABBCC");
    ASSERT_EQ(start(path("t.trace")), 0);
    EXPECT_EQ(exchange("6004B0010203", declared), 0);
    exchange("6004B0010203");
    EXPECT_EQ(exchange("6004B0010203", declared), 0) << "the exchange accepts it; only the trace hides its head";
    stop();
    EXPECT_EQ(file_hex(path("t.trace")),
              kS + "6004B0010003" "00" "03" + kR + "600301" + zeros(4) +
              kS + hex_of(frame_of("6004B0010203")) + kR + hex_of(frame_of("600301AABB")) +
              kS + "6004B0010003" "00" "03" + kR + zeros(8));
}

#if !defined(_WIN32)
TEST_F(TraceTest, FileIsCreatedForItsOwnerOnly) {
    // With no umask a file created for everyone would show it.
    const mode_t old_mask = ::umask(0);
    const int32_t result = start(path("t.trace"));
    ::umask(old_mask);
    ASSERT_EQ(result, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path("t.trace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

#if !defined(_WIN32)
// An earlier session's trace that others could read becomes owner-only
// before this session writes to it.
TEST_F(TraceTest, AnExistingFileIsMadeOwnerOnly) {
    { std::ofstream(path("t.trace")) << "old records"; }
    ASSERT_EQ(::chmod(path("t.trace").c_str(), 0644), 0);
    ASSERT_EQ(start(path("t.trace")), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path("t.trace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// A path naming a device or a file with a second name is refused, and a
// refused file keeps what it held.
TEST_F(TraceTest, DevicesAndHardLinkedFilesAreRefused) {
    { std::ofstream(path("kept")) << "another file's bytes"; }
    std::error_code linked;
    fs::create_hard_link(path("kept"), path("second-name"), linked);
    ASSERT_FALSE(linked) << linked.message();
#if defined(_WIN32)
    const std::vector<std::string> refused = {"NUL", "COM2", "\\\\.\\NUL", path("kept"), path("second-name")};
#else
    const std::vector<std::string> refused = {"/dev/null", path("kept"), path("second-name")};
#endif
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(start(name), 1);
        EXPECT_EQ(context().last_status, ST_TRACE_OPEN);
        EXPECT_EQ(context().trace_file, nullptr);
    }
    EXPECT_EQ(fs::file_size(path("kept")), std::string("another file's bytes").size());
}

#if !defined(_WIN32)
// Each refusal says why through the OS error, with the path: a file of
// another user (planted in a shared folder for root's trace; its owner
// could chmod it back and read the records) is refused even where fchmod
// would succeed, and keeps what it held, as every refused file does.
TEST_F(TraceTest, ARefusedFileNamesItsReasonAndAForeignOwnersFileIsRefused) {
    { std::ofstream(path("kept")) << "another file's bytes"; }
    fs::create_hard_link(path("kept"), path("second-name"));
    fs::create_symlink(path("kept"), path("link"));
    { std::ofstream(path("planted")) << "another user's bytes"; }
    constexpr uid_t kOtherUser = 65534;  // nobody
    const bool planted = ::geteuid() == 0 && ::chown(path("planted").c_str(), kOtherUser, kOtherUser) == 0 &&
                         ::chmod(path("planted").c_str(), 0666) == 0;
    struct Refusal {
        const char* name;
        std::string path;
        int error;
    };
    std::vector<Refusal> refusals = {
        {"missing folder", path("missing/t.trace"), ENOENT},
        {"symlink", path("link"), ELOOP},
        {"device", "/dev/null", EINVAL},
        {"second hard link", path("second-name"), EMLINK},
    };
    if (planted) refusals.push_back({"another user's file", path("planted"), EPERM});
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(start(r.path), 1);
        EXPECT_EQ(context().last_status, ST_TRACE_OPEN);
        char device[256] = {};
        EXPECT_EQ(icrw_last_os_error(nullptr, 0, device, sizeof device), r.error);
        EXPECT_EQ(device, r.path);
    }
    EXPECT_EQ(fs::file_size(path("kept")), std::string("another file's bytes").size());
    if (!planted) GTEST_SKIP() << "planting a file of another user needs root";
    EXPECT_EQ(fs::file_size(path("planted")), std::string("another user's bytes").size());
    struct stat st {};
    ASSERT_EQ(::stat(path("planted").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "left as its owner made it";
    // The caller's own existing file is still taken, and the record cleared.
    ASSERT_EQ(::chown(path("planted").c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(start(path("planted")), 0);
    EXPECT_EQ(icrw_last_os_error(nullptr, 0, nullptr, 0), 0);
}
#endif

TEST_F(TraceTest, UnloadFlushesAndClosesAnOpenTraceFile) {
    ASSERT_EQ(start(path("t.trace")), 0);
    answer("600101");
    exchange("600136");
    library_unload();
    EXPECT_EQ(context().trace_file, nullptr);
    EXPECT_EQ(context().trace_flag, 0);
    EXPECT_EQ(file_hex(path("t.trace")), kS + kRequest + kR + "6001016003");
}

}  // namespace
}  // namespace icrw::testing
