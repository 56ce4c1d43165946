// The tool's text at its edges: GBK messages converted for the terminal,
// and JSON strings that stay valid whatever bytes they are given.
#include <gtest/gtest.h>

#include <string>

#include "common/report.h"
#include "common/text_encoding.h"

namespace icrw::tool {
namespace {

// "卡片认证失败。" as the library stores it.
const std::string kAuthFailedGbk = "\xBF\xA8\xC6\xAC\xC8\xCF\xD6\xA4\xCA\xA7\xB0\xDC\xA1\xA3";

TEST(TextEncodingTest, GbkMessagesReachEachTerminalInItsEncoding) {
    EXPECT_EQ(gbk_to(kAuthFailedGbk, "UTF-8"), "卡片认证失败。");
    EXPECT_EQ(gbk_to(kAuthFailedGbk, "GB18030"), kAuthFailedGbk);
    // A terminal that cannot show the characters gets placeholders, not bytes
    // it would misread.
    const std::string latin = gbk_to(kAuthFailedGbk, "ISO-8859-1");
    EXPECT_FALSE(latin.empty());
    for (unsigned char c : latin) EXPECT_LT(c, 0x80) << latin;
}

TEST(TextEncodingTest, BytesThatAreNotGbkAreShownEscaped) {
    EXPECT_EQ(gbk_to("ok\xFF", "UTF-8"), "ok\\xFF");
    EXPECT_EQ(gbk_to("\xB3", "UTF-8"), "\\xB3");  // half a character at the end
    EXPECT_EQ(utf8_to("端口", "UTF-8"), "端口");
    EXPECT_EQ(utf8_to("端口", "GB18030"), "\xB6\xCB\xBF\xDA");
}

TEST(JsonTest, TextStaysValidJsonWhateverTheBytes) {
    Json j = Json::object();
    j["s"] = "a\"b\\c\n\x01";
    j["cn"] = "钱包";
    j["bad"] = "\xFF" "x";
    j["cut"] = "\xE4\xB8";
    EXPECT_EQ(json_text(j), R"({"s":"a\"b\\c\n\u0001","cn":"钱包","bad":")" "\uFFFD" R"(x","cut":")" "\uFFFD" R"("})");
}

TEST(JsonTest, ProblemsKeepEveryDiagnosisTheyHave) {
    Problem p;
    p.exit_code = kExitLink;
    p.call = "open_reader";
    p.error_number = 10019;
    p.message = "端口1打开错误。";
    p.english = "the port cannot be opened";
    p.os_error = 13;
    p.os_text = "permission denied";
    p.device = "/dev/ttyUSB0";
    p.hint = "add yourself to the dialout group";
    EXPECT_EQ(json_text(problem_json(p)),
              R"({"exit":3,"error":10019,"message":"端口1打开错误。","explanation":"the port cannot be opened",)"
              R"("call":"open_reader",)"
              R"("os_error":{"code":13,"text":"permission denied","device":"/dev/ttyUSB0"},)"
              R"("hint":"add yourself to the dialout group"})");
    EXPECT_EQ(problem_text(p), "icrw: open_reader: 端口1打开错误。 (error 10019: the port cannot be opened)\n"
                               "icrw: cannot open /dev/ttyUSB0: permission denied (add yourself to the dialout group)\n");
    Problem status;
    status.call = "readfile_h";
    status.message = "未找到指定文件。";
    status.error_number = 22;
    status.reader_status = 0x85;
    // Without the library's English the number stands alone.
    EXPECT_EQ(problem_text(status, "warning: "),
              "icrw: warning: readfile_h: 未找到指定文件。 (error 22); the reader answered status 85\n");
}

}  // namespace
}  // namespace icrw::tool
