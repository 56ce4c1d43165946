// Status reporting and the error query: the outer level, every message
// group, and the classification of results.
#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

#if defined(_WIN32)
// GBK bytes to UTF-8, through code page 936 and UTF-16 (MinGW has no iconv).
std::string utf8_of_gbk(const std::string& gbk) {
    // MultiByteToWideChar fails on a length of zero, so without this return an empty text would
    // fail the check on n below.
    if (gbk.empty()) return {};
    const int size = static_cast<int>(gbk.size());
    // A GBK character takes one or two bytes and becomes one UTF-16 unit, so as many units as
    // there are input bytes are always enough.
    std::wstring wide(gbk.size(), L'\0');
    // MB_ERR_INVALID_CHARS makes the call return 0 on malformed bytes instead of replacing them,
    // so a damaged text fails the test. Because the length is passed, no terminator is counted and
    // n is the number of text units alone.
    const int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), size, wide.data(), size);
    EXPECT_GT(n, 0) << gbk;
    // One UTF-16 unit needs at most three bytes in UTF-8. For "成功。" the 6 GBK bytes give 3 units
    // and 9 bytes of output, well inside the 18 reserved.
    std::string out(gbk.size() * 3, '\0');
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(),
                                      static_cast<int>(out.size()), nullptr, nullptr);
    // A failed conversion ends as an empty string, which then differs from the text the caller
    // expects.
    out.resize(m > 0 ? static_cast<std::size_t>(m) : 0);
    return out;
}
#else
// GBK bytes to UTF-8, through the C library's converter.
std::string utf8_of_gbk(const std::string& gbk) {
    // iconv_open takes the target encoding first and the source second.
    iconv_t cd = iconv_open("UTF-8", "GBK");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // iconv wants a pointer to writable input, so it works on a copy of the caller's string.
    std::string in = gbk;
    // Three bytes of output for each byte of input cover the worst case, and the extra four keep
    // the buffer from being empty when the input is.
    std::string out(gbk.size() * 3 + 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    // iconv moves both pointers and lowers both counts as it goes, so afterwards ol holds the room
    // left unused in the output.
    std::size_t il = in.size(), ol = out.size();
    // Only the value -1 means failure, such as an invalid or cut-off sequence. Other values count
    // characters converted in a non-reversible way, so the check is not against zero.
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << gbk;
    iconv_close(cd);
    // Cuts the buffer to what was written. For "成功。" the buffer has 6 * 3 + 4 = 22 bytes, 9 are
    // used, ol ends at 13, and 22 - 13 = 9 remain.
    out.resize(out.size() - ol);
    return out;
}
#endif

// One row of the table: a status reported under an operation, and what both functions must answer
// for it. The two return values are kept apart because report_status only classifies, while
// getwyicerror gives a number for the message.
struct QueryCase {
    // Becomes part of the generated test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    int32_t operation;
    int32_t status;
    // Written in UTF-8 and compared after the library's GBK text has been converted.
    const char* utf8;
    // Often differs from the status itself: when opening the reader, status 1 gives 0 and status
    // 137 gives 23.
    int32_t error_number;
    int32_t result;  // what report_status returns
};

class QueryTest : public LibraryTest, public ::testing::WithParamInterface<QueryCase> {};

// Runs once for each row of the table. The operation and port must be in the context before the
// report and the query, since the message depends on both.
TEST_P(QueryTest, MessageErrorNumberAndResult) {
    const QueryCase& c = GetParam();
    context().operation_code = c.operation;
    context().port_number = 7;
    // The report has to come first, because it stores the status that the query then translates.
    EXPECT_EQ(report_status(c.status), c.result);
    // Room for 20 bytes of text and the terminating zero.
    char message[21] = {};
    EXPECT_EQ(getwyicerror(message), c.error_number);
    EXPECT_EQ(utf8_of_gbk(message), c.utf8);
    // The limit is reached exactly by some rows: "天线周围有多张卡片。" is ten characters of two bytes each.
    // A longer text would overrun a caller's buffer of 21 bytes.
    EXPECT_LE(std::string(message).size(), 20u);
}

// The same status can mean different things by operation: 0 is "no card" under OP_OPEN_CARD but
// takes the fallback, number 24, under OP_OPEN_READER. The last column is 0 for ST_OK and wherever
// the error number is 0, -1 for the port, timeout and session codes that open the table, and 1
// otherwise. Status 1 is no success by itself, as the row for OP_CHANGE_BAUD shows.
const QueryCase kQueryCases[] = {
    // Outer level, under any operation code.
    {"already_open", OP_READ_BLOCK, 22, "读写器已经打开。", 22, 1},
    {"already_open_as_reader_byte", OP_BEEP, 0x16, "读写器已经打开。", 22, 1},
    {"ok", OP_OPEN_CARD, ST_OK, "命令执行正确。", 10001, 0},
    {"param1", OP_READ_BLOCK, ST_PARAM1, "参数1错误。", 10003, 1},
    {"param2", OP_READ_BLOCK, ST_PARAM2, "参数2错误。", 10004, 1},
    {"param3", OP_READ_BLOCK, ST_PARAM3, "参数3错误。", 10005, 1},
    {"param4", OP_READ_BLOCK, ST_PARAM4, "参数4错误。", 10006, 1},
    {"param5", OP_READ_BLOCK, ST_PARAM5, "参数5错误。", 10007, 1},
    {"port_open", OP_OPEN_READER, ST_PORT_OPEN, "端口7打开错误。", 10019, -1},
    {"port_close", OP_CLOSE_READER, ST_PORT_CLOSE, "端口7关闭错误。", 10020, -1},
    {"read_timeout", OP_READ_BLOCK, ST_READ_TIMEOUT, "读端口7数据超时。", 10021, -1},
    {"write_timeout", OP_BEEP, ST_WRITE_TIMEOUT, "写端口7数据超时。", 10022, -1},
    {"no_session", OP_READ_BLOCK, ST_NO_SESSION, "会话无效。", 10026, -1},
    {"wait_timeout", OP_OPEN_CARD, ST_WAIT_TIMEOUT, "等待卡片超时。", 10027, 1},
    {"wait_cancelled", OP_PRO_COMMAND, ST_WAIT_CANCELLED, "等待已取消。", 10028, 1},
    // Library codes without a message of their own take the fallback row.
    {"nak_limit_open_reader", OP_OPEN_READER, ST_NAK_LIMIT, "命令执行错误。", 24, 1},
    {"resend_limit_read_block", OP_READ_BLOCK, ST_RESEND_LIMIT, "命令执行错误。", 24, 1},
    {"nak_limit_balance", OP_GET_BALANCE, ST_NAK_LIMIT, "取卡片余额失败。", 1, 1},
    {"trace_open_beep", OP_BEEP, ST_TRACE_OPEN, "失败。", 1, 1},
    {"trace_open_files", OP_READ_FILE, ST_TRACE_OPEN, "命令执行错误。", 24, 1},
    // Opening the reader.
    {"open_reader_ok", OP_OPEN_READER, 1, "读写器打开成功。", 0, 0},
    {"open_reader_clock", OP_OPEN_READER, 137, "读写器时钟设置失败。", 23, 1},
    {"open_reader_no_status0_row", OP_OPEN_READER, 0, "命令执行错误。", 24, 1},
    // Closing the reader.
    {"close_reader_ok", OP_CLOSE_READER, 1, "读写器关闭成功。", 0, 0},
    {"close_reader_other", OP_CLOSE_READER, 0, "命令执行错误。", 24, 1},
    // Selecting the application directory.
    {"select_adf_ok", OP_SELECT_ADF, 1, "选择应用目录成功。", 0, 0},
    {"select_adf_fail", OP_SELECT_ADF, 145, "选择应用目录错误。", 4, 1},
    {"select_adf_other", OP_SELECT_ADF, 0, "命令执行错误。", 24, 1},
    // Opening a card.
    {"open_card_no_card", OP_OPEN_CARD, 0, "天线周围没有卡片。", 1, 1},
    {"open_card_ok", OP_OPEN_CARD, 1, "打开卡片成功。", 0, 0},
    {"open_card_many", OP_OPEN_CARD, 2, "天线周围有多张卡片。", 17, 1},
    {"open_card_failed", OP_OPEN_CARD, 128, "打开卡片失败。", 5, 1},
    {"open_card_auth", OP_OPEN_CARD, 129, "卡片认证失败。", 21, 1},
    {"open_card_not_mad", OP_OPEN_CARD, 131, "非MAD格式卡。", 18, 1},
    {"open_card_gbp", OP_OPEN_CARD, 132, "错误的GBP。", 18, 1},
    {"open_card_no_file", OP_OPEN_CARD, 133, "未找到指定文件。", 18, 1},
    {"open_card_other", OP_OPEN_CARD, 137, "命令执行错误。", 24, 1},
    // Closing a card or the CPU card (one group for operation codes 4 and 27).
    {"close_card_no_card", OP_CLOSE_CARD, 0, "天线周围没有卡片。", 1, 1},
    {"close_card_ok", OP_CLOSE_CARD, 1, "关闭卡片成功。", 0, 0},
    {"close_pro_failed", OP_CLOSE_PRO, 128, "关闭卡片失败。", 6, 1},
    {"close_pro_other", OP_CLOSE_PRO, 2, "命令执行错误。", 24, 1},
    // Writing a file.
    {"write_file_no_card", OP_WRITE_FILE, 0, "天线周围没有卡片。", 1, 1},
    {"write_file_ok", OP_WRITE_FILE, 1, "写文件成功。", 0, 0},
    {"write_file_failed", OP_WRITE_FILE, 128, "写文件失败。", 7, 1},
    {"write_file_auth", OP_WRITE_FILE, 129, "卡片认证失败。", 21, 1},
    {"write_file_length", OP_WRITE_FILE, 130, "数据长度错误。", 25, 1},
    {"write_file_mad", OP_WRITE_FILE, 131, "MAD无效。", 18, 1},
    {"write_file_gpb", OP_WRITE_FILE, 132, "GPB无效。", 20, 1},
    {"write_file_mac", OP_WRITE_FILE, 137, "MAC错误。", 19, 1},
    {"write_file_other", OP_WRITE_FILE, 2, "命令执行错误。", 24, 1},
    // Writing a key.
    {"write_key_no_card", OP_WRITE_KEY, 0, "天线周围没有卡片。", 1, 1},
    {"write_key_ok", OP_WRITE_KEY, 1, "写卡片密码成功。", 0, 0},
    {"write_key_failed", OP_WRITE_KEY, 128, "写卡片密码失败。", 8, 1},
    {"write_key_auth", OP_WRITE_KEY, 129, "卡片认证失败。", 21, 1},
    {"write_key_other", OP_WRITE_KEY, 130, "命令执行错误。", 24, 1},
    // Reading a file.
    {"read_file_no_card", OP_READ_FILE, 0, "天线周围没有卡片。", 1, 1},
    {"read_file_ok", OP_READ_FILE, 1, "读文件成功。", 0, 0},
    {"read_file_failed", OP_READ_FILE, 128, "读文件失败。", 9, 1},
    {"read_file_auth", OP_READ_FILE, 129, "卡片认证失败。", 21, 1},
    {"read_file_length", OP_READ_FILE, 130, "数据长度错误。", 25, 1},
    {"read_file_mad", OP_READ_FILE, 131, "MAD无效。", 18, 1},
    {"read_file_gpb", OP_READ_FILE, 132, "GPB无效。", 20, 1},
    {"read_file_mac", OP_READ_FILE, 137, "MAC错误。", 19, 1},
    {"read_file_other", OP_READ_FILE, 2, "命令执行错误。", 24, 1},
    // Loading a key.
    {"load_key_ok", OP_LOAD_KEY, 1, "下载密码成功。", 0, 0},
    {"load_key_failed", OP_LOAD_KEY, 128, "下载密码错误。", 10, 1},
    {"load_key_status0_is_fallback", OP_LOAD_KEY, 0, "命令执行错误。", 24, 1},
    // Changing the line speed: a fallback alone.
    {"change_baud_any", OP_CHANGE_BAUD, 1, "命令执行错误。", 24, 1},
    // Reading a block.
    {"read_block_no_card", OP_READ_BLOCK, 0, "天线周围没有卡片。", 1, 1},
    {"read_block_ok", OP_READ_BLOCK, 1, "读数据块成功。", 0, 0},
    {"read_block_failed", OP_READ_BLOCK, 128, "读数据块失败。", 12, 1},
    {"read_block_auth", OP_READ_BLOCK, 129, "卡片认证失败。", 21, 1},
    {"read_block_other", OP_READ_BLOCK, 130, "命令执行错误。", 24, 1},
    // Writing a block.
    {"write_block_no_card", OP_WRITE_BLOCK, 0, "天线周围没有卡片。", 1, 1},
    {"write_block_ok", OP_WRITE_BLOCK, 1, "写数据块成功。", 0, 0},
    {"write_block_failed", OP_WRITE_BLOCK, 128, "写数据块失败。", 13, 1},
    {"write_block_auth", OP_WRITE_BLOCK, 129, "卡片认证失败。", 21, 1},
    {"write_block_other", OP_WRITE_BLOCK, 2, "命令执行错误。", 24, 1},
    // Reading a balance.
    {"get_balance_no_card", OP_GET_BALANCE, 0, "天线周围没有卡片。", 1, 1},
    {"get_balance_ok", OP_GET_BALANCE, 1, "取卡片余额成功。", 0, 0},
    {"get_balance_other", OP_GET_BALANCE, 128, "取卡片余额失败。", 1, 1},
    // Debiting a CPU card purse.
    {"pro_decrement_no_card", OP_PRO_DECREMENT, 0, "天线周围没有卡片。", 1, 1},
    {"pro_decrement_ok", OP_PRO_DECREMENT, 1, "减值成功。", 0, 0},
    {"pro_decrement_other", OP_PRO_DECREMENT, 128, "减值失败。", 1, 1},
    // CPU card and SAM commands (one group for operation codes 26 and 28).
    {"pro_command_ok", OP_PRO_COMMAND, 1, "操作成功。", 0, 0},
    {"sam_command_bad_command", OP_SAM_COMMAND, 110, "命令错误。", 1, 1},
    {"pro_command_failed", OP_PRO_COMMAND, 128, "操作失败。", 16, 1},
    {"sam_command_other", OP_SAM_COMMAND, 0, "命令执行错误。", 24, 1},
    // Resetting the SAM.
    {"sam_reset_ok", OP_SAM_RESET, 1, "操作成功。", 0, 0},
    {"sam_reset_failed", OP_SAM_RESET, 128, "操作失败。", 16, 1},
    {"sam_reset_no_110_row", OP_SAM_RESET, 110, "命令执行错误。", 24, 1},
    // Purse commands (one group for operation codes 30, 31, 32, 33 and 35).
    {"check_purse_no_card", OP_CHECK_PURSE, 0, "天线周围没有卡片。", 1, 1},
    {"check_purse_file_ok", OP_CHECK_PURSE_FILE, 1, "操作成功。", 0, 0},
    {"decrement_purse_read_failed", OP_DECREMENT_PURSE, 128, "读卡失败。", 15, 1},
    {"decrement_purse_file_auth", OP_DECREMENT_PURSE_FILE, 129, "卡片认证失败。", 21, 1},
    {"restore_purse_file_mad", OP_RESTORE_PURSE_FILE, 131, "MAD无效。", 18, 1},
    {"check_purse_gpb", OP_CHECK_PURSE, 132, "GPB无效。", 20, 1},
    {"check_purse_mac", OP_CHECK_PURSE, 137, "MAC错误。", 19, 1},
    {"check_purse_short", OP_CHECK_PURSE, 160, "钱包金额不足。", 30, 1},
    {"check_purse_purse_failed", OP_CHECK_PURSE, 161, "钱包操作失败。", 33, 1},
    {"check_purse_format", OP_CHECK_PURSE, 162, "钱包格式错误。", 31, 1},
    {"check_purse_other", OP_CHECK_PURSE, 130, "命令执行错误。", 24, 1},
    // The buzzer.
    {"beep_ok", OP_BEEP, 1, "成功。", 0, 0},
    {"beep_other", OP_BEEP, 0, "失败。", 1, 1},
    // Value changes on a file (operation codes 17 and 18).
    {"decrement_ok", OP_DECREMENT, 1, "减值成功。", 0, 0},
    {"decrement_no_card", OP_DECREMENT, 0, "天线周围没有卡片。", 1, 1},
    {"decrement_failed", OP_DECREMENT, 128, "减值失败。", 1, 1},
    {"decrement_short", OP_DECREMENT, 160, "钱包金额不足。", 30, 1},
    {"decrement_nak_limit", OP_DECREMENT, ST_NAK_LIMIT, "命令执行错误。", 24, 1},
    {"increment_ok", OP_INCREMENT, 1, "加值成功。", 0, 0},
    {"increment_failed", OP_INCREMENT, 128, "加值失败。", 1, 1},
    {"increment_auth", OP_INCREMENT, 129, "卡片认证失败。", 21, 1},
    {"increment_format", OP_INCREMENT, 162, "钱包格式错误。", 31, 1},
};

// The lambda names each test after its row, so a failure points to the row rather than to an index
// that shifts when rows are added.
INSTANTIATE_TEST_SUITE_P(AllGroups, QueryTest, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.name); });

using ReportTest = LibraryTest;

// Nothing has been reported yet, so the query works on the initial state. It gives the same answer
// as the table row for status 0 under OP_OPEN_READER, which has no message of its own.
TEST_F(ReportTest, RightAfterLoadQueryAnswersStatusZeroUnderOpenReader) {
    char message[21] = {};
    EXPECT_EQ(getwyicerror(message), 24);
    EXPECT_EQ(utf8_of_gbk(message), "命令执行错误。");
}

// A null buffer is itself an error that gets recorded. The call returns the plain class 1, and the
// number follows only when a later query passes a real buffer.
TEST_F(ReportTest, NullBufferReportsParam1AndLaterQueryShowsIt) {
    EXPECT_EQ(getwyicerror(nullptr), 1);
    EXPECT_EQ(context().last_status, ST_PARAM1);
    char message[21] = {};
    EXPECT_EQ(getwyicerror(message), ST_PARAM1);
    EXPECT_EQ(utf8_of_gbk(message), "参数1错误。");
}

// Querying must be free of side effects, so a caller may ask twice and get the same text and
// number.
TEST_F(ReportTest, QueryWithBufferChangesNothingAndRepeats) {
    context().operation_code = OP_READ_BLOCK;
    report_status(128);
    char a[21] = {}, b[21] = {};
    EXPECT_EQ(getwyicerror(a), 12);
    EXPECT_EQ(getwyicerror(b), 12);
    EXPECT_STREQ(a, b);
    // What stays stored is the raw status 128, not the error number 12 derived from it; the second
    // query depends on that.
    EXPECT_EQ(context().last_status, 128);
    EXPECT_EQ(context().operation_code, OP_READ_BLOCK);
}

// Without a message group there is no fallback row, so the NAK and resend limits come out as -1
// here, whereas the table expects 1 for them under operations that have one. Even status 1 is then
// not turned into 0.
TEST_F(ReportTest, OperationWithoutGroupLeavesBufferUntouchedAndReturnsStatus) {
    context().operation_code = 12;  // no group
    EXPECT_EQ(report_status(ST_NAK_LIMIT), -1);
    EXPECT_EQ(report_status(ST_RESEND_LIMIT), -1);
    EXPECT_EQ(report_status(ST_TRACE_OPEN), 1);
    EXPECT_EQ(report_status(1), 1);
    char message[21];
    // Filling the array with a visible byte exposes any write, even of a lone terminating zero,
    // which a zeroed buffer would hide.
    std::memset(message, 'x', sizeof message);
    // With no row to translate it, the last status reported, 1, comes back unchanged.
    EXPECT_EQ(getwyicerror(message), 1);
    for (char c : message) EXPECT_EQ(c, 'x');
}

TEST_F(ReportTest, ReportClearsRetryCounters) {
    // Both counters start above zero, so the zeros checked below can only come from the report.
    context().resend_counter = 3;
    context().nak_counter = 2;
    report_status(ST_OK);
    EXPECT_EQ(context().resend_counter, 0);
    EXPECT_EQ(context().nak_counter, 0);
}

TEST_F(ReportTest, PortMessagePrintsNegativeAndLargePortNumbers) {
    // 256 does not fit in one byte, so the text shows that the port number is printed whole and
    // not cut to 0.
    context().port_number = 256;
    report_status(ST_PORT_OPEN);
    EXPECT_EQ(utf8_of_gbk(message()), "端口256打开错误。");
    // Port 0 must still appear as a digit in the text.
    context().port_number = 0;
    report_status(ST_WRITE_TIMEOUT);
    EXPECT_EQ(utf8_of_gbk(message()), "写端口0数据超时。");
}

TEST_F(ReportTest, LinkCodesAreMinusOneAndOkIsZeroUnderEveryOperation) {
    // The range takes in operations with a group, some without one such as 12, and numbers outside
    // the known codes. These statuses are settled before any group is consulted.
    for (int32_t op = -1; op <= 40; ++op) {
        context().operation_code = op;
        EXPECT_EQ(report_status(ST_OK), 0) << op;
        EXPECT_EQ(report_status(ST_PORT_OPEN), -1) << op;
        EXPECT_EQ(report_status(ST_READ_TIMEOUT), -1) << op;
        // Only -1 is excluded, to show that a trace file that cannot be opened is not classed with
        // the link failures.
        EXPECT_NE(report_status(ST_TRACE_OPEN), -1) << op;
    }
}

}  // namespace
}  // namespace icrw::testing
