// The diagnosis extensions: the reader status byte of the last validated
// answer, and the operating system's error of the last port failure, both
// for the calling thread's last call; and the COM number mapping that the
// real platform port opens.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw_ext.h"

namespace icrw::testing {
namespace {

constexpr int32_t kPort = 7;
constexpr char kClock[] = "20240102030405";

// Holds owned copies of both texts, so a view taken before further library calls can still be
// compared after them.
struct OsErrorView {
    int32_t code;
    std::string text;
    std::string device;
};

// Both buffers start out as "unwritten", so a query that reports no failure but forgets to write
// empty texts shows up as a mismatch against "" instead of passing by luck.
OsErrorView last_os_error() {
    char text[256] = "unwritten";
    char device[256] = "unwritten";
    const int32_t code = icrw_last_os_error(text, sizeof text, device, sizeof device);
    return {code, text, device};
}

using DiagnosisTest = AttachedPortTest;

// Each case first leaves the status byte 0x22 behind, then makes one call. That call must either
// replace the byte with that of its own answer or reset it to -1. 0x22 is not an expected value in
// the table, so a stale byte cannot pass for a right one.
TEST_F(DiagnosisTest, ReaderStatusIsThatOfTheLastCallsValidatedAnswer) {
    char block[33] = {};
    unsigned char bytes[17] = {};
    // LEN 0x11 is 17: the status byte 01 and 16 data bytes, here 32 hex digits. That matches the
    // 33-character and 17-byte buffers, each with room for one more element.
    const std::string read_answer = "601101" + std::string(32, 'A');
    const struct {
        const char* name;
        const char* answer;  // response text; "": silence; null: no exchange
        std::function<int32_t()> call;
        // The third byte of the answer, so "600180" gives 0x80; -1 stands for a call that had no
        // validated answer.
        int32_t reader_status;
    } cases[] = {
        {"failure_answer", "600180", [&] { return readblock_h(0, 1, block); }, 0x80},
        {"byte_form_keeps_the_hex_forms_answer", read_answer.c_str(), [&] { return readblock(0, 1, bytes); }, 1},
        {"refused_argument", nullptr, [&] { return readblock_h(2, 1, block); }, -1},
        {"silent_reader", "", [&] { return readblock_h(0, 1, block); }, -1},
        {"conversion", nullptr, [&] { return hextoascii("0102", bytes); }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case follows a call that left a status byte behind.
        clear_line();
        // The third byte 22 makes closecard() fail with 1 while still being a validated answer, so
        // there is a status byte to forget. The two ASSERTs stop the test if this starting point
        // is not reached.
        answer("600122");
        ASSERT_EQ(closecard(), 1);
        ASSERT_EQ(icrw_last_reader_status(), 0x22);
        // The empty string must be told apart from null: silence is an exchange that gets no
        // answer, while null scripts nothing because the call should not reach the reader at all.
        if (c.answer != nullptr && *c.answer == '\0') silence();
        else if (c.answer != nullptr) answer(c.answer);
        // The return value is ignored on purpose, since the cases mix success and failure and only
        // the recorded status byte matters here.
        c.call();
        EXPECT_EQ(icrw_last_reader_status(), c.reader_status);
        char message[64];
        getwyicerror(message);
        EXPECT_EQ(icrw_last_reader_status(), c.reader_status) << "the error query changes nothing";
    }
}

// A successful exchange on the scripted port must read as "no error": code 0 and two written,
// empty texts. The last line shows that the code can be asked for alone, with null buffers of size
// 0.
TEST_F(DiagnosisTest, NoPortFailureLeavesCodeZeroAndEmptyTexts) {
    answer("600101");
    ASSERT_EQ(closecard(), 0);
    const OsErrorView e = last_os_error();
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(e.device, "");
    EXPECT_EQ(icrw_last_os_error(nullptr, 0, nullptr, 0), 0);
}

// The real platform port, opened on a device that does not exist.
class PlatformOpenTest : public LibraryTest {
protected:
    // The factory is emptied after the base set-up, so open_reader goes to the platform's own port
    // and the errors recorded are real ones from the operating system.
    void SetUp() override {
        LibraryTest::SetUp();
        serial_set_factory({});
#if defined(_WIN32)
        missing_ = "\\\\.\\ICRWNOSUCHDEVICE";
#else
        // The parent directory is missing too, so the open fails with ENOENT.
        missing_ = (std::filesystem::temp_directory_path() / "icrw-no-such-dir-4f1c" / "tty").string();
#endif
    }
    // Takes off the kPort mapping that tests leave in place, so that it does not reach a later
    // test. Only kPort is covered: a test that maps another number has to unmap it itself.
    void TearDown() override {
        icrw_map_port(kPort, "");
        LibraryTest::TearDown();
    }
    std::string missing_;
};

// Follows one failed open from the mapping to the recorded error, then checks the buffer rules of
// the query, and last when the record is kept and when it is cleared.
TEST_F(PlatformOpenTest, FailedOpenRecordsTheSystemErrorAndTheMappedDevice) {
    ASSERT_EQ(icrw_map_port(kPort, missing_.c_str()), 0);
    EXPECT_EQ(open_reader(kPort, kClock), -1);
    EXPECT_EQ(context().last_status, ST_PORT_OPEN);
    const OsErrorView e = last_os_error();
#if defined(_WIN32)
    EXPECT_TRUE(e.code == 2 || e.code == 3) << e.code << ": file or path not found";
#else
    EXPECT_EQ(e.code, ENOENT);
#endif
    EXPECT_FALSE(e.text.empty());
    // Windows system messages usually end in a line break, which must not be passed on to the
    // caller.
    EXPECT_NE(e.text.back(), '\n');
    EXPECT_EQ(e.device, missing_) << "the mapped name is the one opened";
    EXPECT_EQ(icrw_last_reader_status(), -1);

    // Cut to fit, always terminated; null or empty buffers are not written.
    char text[5] = "abcd";
    char device[1] = {'x'};
    // Five bytes hold four characters and the terminator, and one byte holds the terminator alone.
    // The code is returned in full however much of the texts is cut.
    EXPECT_EQ(icrw_last_os_error(text, sizeof text, device, sizeof device), e.code);
    EXPECT_EQ(std::string(text), e.text.substr(0, 4));
    EXPECT_EQ(device[0], '\0');
    char untouched[4] = "abc";
    // Covers both ways of asking for nothing: a real buffer of size 0, and a null buffer with a
    // size that claims room.
    EXPECT_EQ(icrw_last_os_error(untouched, 0, nullptr, 10), e.code);
    EXPECT_STREQ(untouched, "abc");

    // The error query leaves the record alone; the next call clears it.
    char message[64];
    getwyicerror(message);
    EXPECT_EQ(last_os_error().code, e.code);
    // message serves only as scratch space for the one converted byte. The point is that a
    // successful call which never touches a port still clears the record.
    EXPECT_EQ(hextoascii("00", reinterpret_cast<unsigned char*>(message)), 0);
    EXPECT_EQ(last_os_error().code, 0);
    EXPECT_EQ(last_os_error().device, "");
}

// COM 250 is a number no test machine has a device for.
TEST_F(PlatformOpenTest, UnmappingRestoresThePlatformName) {
    ASSERT_EQ(icrw_map_port(250, missing_.c_str()), 0);
    ASSERT_EQ(icrw_map_port(250, ""), 0);
    // The open is expected to fail, and the recorded device name then shows which name was tried.
    // On the non-Windows side the names count from zero, so COM 250 becomes ttyS249.
    EXPECT_EQ(open_reader(250, kClock), -1);
#if defined(_WIN32)
    EXPECT_EQ(last_os_error().device, "\\\\.\\COM250");
#else
    EXPECT_EQ(last_os_error().device, "/dev/ttyS249");
#endif
    // The exact code is left open, because the system may refuse this device for different
    // reasons.
    EXPECT_NE(last_os_error().code, 0);
}

// Valid numbers run from 1 to 256, so 0 and 257 are the nearest refused ones. A null device is
// refused with 1 even for a valid number, unlike the empty string, which removes a mapping.
TEST_F(PlatformOpenTest, MapPortRefusesNumbersOutsideThePortsAndANullDevice) {
    EXPECT_EQ(icrw_map_port(0, missing_.c_str()), 1);
    EXPECT_EQ(icrw_map_port(257, missing_.c_str()), 1);
    EXPECT_EQ(icrw_map_port(1, nullptr), 1);
    EXPECT_EQ(icrw_map_port(256, missing_.c_str()), 0);
    // Needed as clean-up as well as a check, since TearDown unmaps only kPort.
    EXPECT_EQ(icrw_map_port(256, ""), 0);
}

#if !defined(_WIN32)
// Here the path exists, so the failure comes from the terminal check and not from a missing file.
// ENOTTY must be what is recorded, along with the mapped path.
TEST_F(PlatformOpenTest, ARegularFileIsRefusedAsNotATerminal) {
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("icrw-not-a-tty-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())))
                                 .string();
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(icrw_map_port(kPort, file.c_str()), 0);
    EXPECT_EQ(open_reader(kPort, kClock), -1);
    EXPECT_EQ(last_os_error().code, ENOTTY);
    EXPECT_EQ(last_os_error().device, file);
    std::filesystem::remove(file);
}
#endif

}  // namespace
}  // namespace icrw::testing
