// The request checks of the workbench server, and its one-time confirmations.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ui/security.h"

namespace icrw::ui {
namespace {

// The browser is opened on a private file that forwards to the address, so
// the token stays off every command line; the file is the owner's alone
// and is never written through a planted link.
TEST(SecurityTest, TheLauncherPageForwardsToTheAddressAndIsTheOwnersAlone) {
    // mkdtemp writes the folder's name over the six X's, so this must be a writable array, not a
    // pointer to a literal.
    char folder[] = "/tmp/icrw-launcher-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/open.html";
    const std::string address = "http://127.0.0.1:8123/?token=5f0c&x=<\"";
    ASSERT_EQ(write_launcher_page(path, address), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The ampersand, the less-than sign and the quote of the address must each come out as an
    // entity; the plain quote after them is the one that closes the attribute.
    EXPECT_NE(text.str().find("url=http://127.0.0.1:8123/?token=5f0c&amp;x=&lt;&quot;\""), std::string::npos)
        << text.str();
    EXPECT_EQ(write_launcher_page(path, address), "") << "an existing file is never reused";
    const std::string link = std::string(folder) + "/link.html";
    const std::string target = std::string(folder) + "/target";
    // The link dangles: its target does not exist, so a writer that followed it would create the
    // file, and the access check below would find it.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(write_launcher_page(link, address), "");
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "nothing was written through the link";
    ::unlink(link.c_str());
    ::unlink(path.c_str());
    ::rmdir(folder);
}

TEST(SecurityTest, OnlyThisServersHostAndOriginPass) {
    const struct {
        const char* host;
        bool allowed;
    } hosts[] = {
        {"127.0.0.1:8123", true},   {"localhost:8123", true},  {"127.0.0.1:8124", false},
        {"evil.example:8123", false},  // a DNS-rebinding page names its own host
        {"127.0.0.1", false},       {"", false},               {"127.0.0.1:8123.evil", false},
    };
    // Host and port must match as a whole: the last entry begins with an allowed host and still
    // fails, and so does the bare address without its port.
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
    // Scheme, host and port all count, and the word null, which browsers send for an opaque
    // origin, does not pass as a missing one.
    for (const auto& o : origins) EXPECT_EQ(origin_allowed(o.origin, 8123), o.allowed) << o.origin;
}

TEST(SecurityTest, TheTokenCookieIsFoundAmongOthers) {
    EXPECT_EQ(cookie_value("a=1; icrw_token=abc; b=2", "icrw_token"), "abc");
    EXPECT_EQ(cookie_value("icrw_token=abc", "icrw_token"), "abc");
    // The name asked for is the tail of this cookie's name, so a plain substring search would
    // wrongly find abc.
    EXPECT_EQ(cookie_value("x_icrw_token=abc", "icrw_token"), "");
    EXPECT_EQ(cookie_value("", "icrw_token"), "");
}

TEST(SecurityTest, TokensCompareWhole) {
    const std::string token = random_hex(16);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, random_hex(16));
    EXPECT_TRUE(token_equal(token, token));
    // A prefix of 31 digits and a token one digit too long both fail: neither length may cut the
    // comparison short.
    EXPECT_FALSE(token_equal(token.substr(0, 31), token));
    EXPECT_FALSE(token_equal(token + "0", token));
    EXPECT_FALSE(token_equal("", ""));   // no token made is no token accepted
}

TEST(SecurityTest, AConfirmationIsTakenOnceAndExpires) {
    ConfirmationBook<int> book(std::chrono::hours(1));
    const std::string id = book.prepare(42);
    // A wrong id takes nothing away: the 42 is still there for the next line.
    EXPECT_FALSE(book.take("not-an-id"));
    EXPECT_EQ(book.take(id), 42);
    EXPECT_FALSE(book.take(id));

    ConfirmationBook<int> short_lived(std::chrono::milliseconds(1));
    const std::string stale = short_lived.prepare(7);
    // sleep_for waits at least the time given, so the 1 ms life is over by the time of the take.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(short_lived.take(stale));
}

}  // namespace
}  // namespace icrw::ui
