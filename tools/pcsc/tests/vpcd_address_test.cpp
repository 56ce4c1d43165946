// `--vpcd HOST[:PORT]` as icrw vpcd reads it: the forms it takes, and the
// ones it refuses before anything connects.
#include <gtest/gtest.h>

#include "vpcd_card.h"

namespace {

using icrw::pcsc::parse_vpcd_address;
using icrw::pcsc::VpcdOptions;

TEST(VpcdAddressTest, TakesAHostAPortOrBoth) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 35963},
        {"localhost:40000", "localhost", 40000},
        {"[::1]:1", "::1", 1},
        {"[::1]", "::1", 35963},
        {"10.0.0.5:65534", "10.0.0.5", 65534},
    };
    for (const Case& c : cases) {
        VpcdOptions o;
        ASSERT_TRUE(parse_vpcd_address(c.text, o)) << c.text;
        EXPECT_EQ(o.host, c.host) << c.text;
        EXPECT_EQ(o.port, c.port) << c.text;
    }
}

TEST(VpcdAddressTest, RefusesWhatNamesNoHostOrNoRoomForSlotOne) {
    // 65535 leaves slot 1 no port; a bare IPv6 address needs its brackets.
    for (const char* text : {"", ":35963", "host:", "host:0", "host:65535", "host:99999", "host:12a", "::1",
                             "[::1", "[::1]x", "host:1:2", "host:-1"}) {
        VpcdOptions o;
        EXPECT_FALSE(parse_vpcd_address(text, o)) << text;
        EXPECT_EQ(o.host, "127.0.0.1") << text;
        EXPECT_EQ(o.port, 35963) << text;
    }
}

}  // namespace
