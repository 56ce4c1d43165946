// The request checks of the workbench server, and its one-time confirmations.
#include <gtest/gtest.h>

#include <thread>

#include "security.h"

namespace icrw::ui {
namespace {

TEST(SecurityTest, OnlyThisServersHostAndOriginPass) {
    const struct {
        const char* host;
        bool allowed;
    } hosts[] = {
        {"127.0.0.1:8123", true},   {"localhost:8123", true},  {"127.0.0.1:8124", false},
        {"evil.example:8123", false},  // a DNS-rebinding page names its own host
        {"127.0.0.1", false},       {"", false},               {"127.0.0.1:8123.evil", false},
    };
    for (const auto& h : hosts) EXPECT_EQ(host_allowed(h.host, 8123), h.allowed) << h.host;
    const struct {
        const char* origin;
        bool allowed;
    } origins[] = {
        {"", true},  // same-origin GETs carry none
        {"http://127.0.0.1:8123", true}, {"http://localhost:8123", true},
        {"http://evil.example", false},  {"null", false},
        {"http://127.0.0.1:9999", false}, {"https://127.0.0.1:8123", false},
    };
    for (const auto& o : origins) EXPECT_EQ(origin_allowed(o.origin, 8123), o.allowed) << o.origin;
}

TEST(SecurityTest, TheTokenCookieIsFoundAmongOthers) {
    EXPECT_EQ(cookie_value("a=1; icrw_token=abc; b=2", "icrw_token"), "abc");
    EXPECT_EQ(cookie_value("icrw_token=abc", "icrw_token"), "abc");
    EXPECT_EQ(cookie_value("x_icrw_token=abc", "icrw_token"), "");
    EXPECT_EQ(cookie_value("", "icrw_token"), "");
}

TEST(SecurityTest, TokensCompareWhole) {
    const std::string token = random_hex(16);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, random_hex(16));
    EXPECT_TRUE(token_equal(token, token));
    EXPECT_FALSE(token_equal(token.substr(0, 31), token));
    EXPECT_FALSE(token_equal(token + "0", token));
    EXPECT_FALSE(token_equal("", ""));   // no token made is no token accepted
}

TEST(SecurityTest, AConfirmationIsTakenOnceAndExpires) {
    ConfirmationBook<int> book(std::chrono::hours(1));
    const std::string id = book.prepare(42);
    EXPECT_FALSE(book.take("not-an-id"));
    EXPECT_EQ(book.take(id), 42);
    EXPECT_FALSE(book.take(id));

    ConfirmationBook<int> short_lived(std::chrono::milliseconds(1));
    const std::string stale = short_lived.prepare(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(short_lived.take(stale));
}

}  // namespace
}  // namespace icrw::ui
