// The tool's text at its edges: GBK messages converted for the terminal,
// and JSON strings that stay valid whatever bytes they are given.
#include <gtest/gtest.h>

#include <string>

#include "json.h"
#include "text_encoding.h"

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

TEST(JsonTest, StringsAreEscapedAndStayValidUtf8) {
    EXPECT_EQ(json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(json_quote("钱包"), "\"钱包\"");
    EXPECT_EQ(json_quote("\xFF" "x"), "\"\\uFFFDx\"");
    EXPECT_EQ(json_quote("\xE4\xB8"), "\"\\uFFFD\\uFFFD\"");  // a cut sequence
}

TEST(JsonTest, ObjectsKeepTheirFieldOrder) {
    JsonObject inner;
    inner.add("n", int64_t{-1});
    JsonObject j;
    j.add("s", "x").add("b", true).add("o", inner).add("l", std::vector<std::string>{"p", "q"});
    j.prepend("first", "1");
    EXPECT_EQ(j.text(), R"({"first":1,"s":"x","b":true,"o":{"n":-1},"l":["p","q"]})");
}

}  // namespace
}  // namespace icrw::tool
