// The waits for a card, frame by frame: what each poll sends (the open
// request, or for a CPU card in a session an empty pass-through that
// reaches no card), when a wait ends, and what it leaves in the serial
// buffer. Timing, cancels, taps and exits against the simulator are the
// wait cases of tests/scenarios/waits.c.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw_ext.h"

namespace icrw::testing {
namespace {

using WaitsTest = AttachedPortTest;

constexpr const char* kOpen = "6003310011";
constexpr const char* kEmptyPassThrough = "600188";
constexpr const char* kCardA = "600601AAAAAAAAAA";
constexpr const char* kCardB = "600601BBBBBBBBBB";
constexpr const char* kNoCard = "600100";

struct RemovalCase {
    const char* name;
    std::vector<const char*> before;       // commands first, each answered in turn
    std::vector<const char*> before_answers;
    std::vector<const char*> answers;      // the wait's answers, in order
    std::vector<const char*> polls;        // the wait's requests, as command texts
    int32_t result;
    const char* serial;                    // what the wait leaves in its buffer
};

const RemovalCase kRemovalCases[] = {
    {"memory_card_polled_with_the_open_until_it_is_gone",
     {"open"}, {kCardA},
     {kCardA, kCardA, kNoCard}, {kOpen, kOpen, kOpen}, 0, ""},
    {"a_different_card_ends_it_and_is_named",
     {"open"}, {kCardA},
     {kCardA, kCardB}, {kOpen, kOpen}, ICRW_WAIT_OTHER_CARD, "BBBBBBBBBB"},
    {"cpu_card_in_a_session_never_gets_an_open_while_it_stays",
     {"open", "apdu"}, {kCardA, "6003019000"},
     {"60016E", "60016E", kNoCard, kNoCard}, {kEmptyPassThrough, kEmptyPassThrough, kEmptyPassThrough, kOpen}, 0, ""},
    {"cpu_card_back_within_a_poll_lost_its_session_and_counts_as_gone",
     {"open", "apdu"}, {kCardA, "6003019000"},
     {kNoCard, kCardA}, {kEmptyPassThrough, kOpen}, 0, ""},
    {"close_pro_ends_the_cpu_session",
     {"open", "apdu", "close_pro"}, {kCardA, "6003019000", "600101"},
     {kCardA, kNoCard}, {kOpen, kOpen}, 0, ""},
    {"no_card_opened_waits_for_an_empty_field",
     {}, {},
     {kCardB, kNoCard}, {kOpen, kOpen}, 0, ""},
};

void run_before(const char* step) {
    char out[600] = {};
    const std::string s = step;
    if (s == "open") opencard_h(out);
    if (s == "apdu") pro_command_h("00A40000021001", out);
    if (s == "close_pro") close_pro();
}

TEST_F(WaitsTest, RemovalPollsDisturbNoCardThatStays) {
    for (const RemovalCase& c : kRemovalCases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_EQ(icrw_set_poll_interval(ICRW_POLL_INTERVAL_MIN), 0);
        for (const char* a : c.before_answers) answer(a);
        for (const char* step : c.before) run_before(step);
        const std::size_t first = script->written.size();
        for (const char* a : c.answers) answer(a);
        char serial[16] = "untouched";
        EXPECT_EQ(icrw_wait_removal(-1, serial), c.result);
        EXPECT_STREQ(serial, c.serial);
        ASSERT_EQ(script->written.size() - first, c.polls.size());
        for (std::size_t i = 0; i < c.polls.size(); ++i)
            EXPECT_EQ(written_hex(first + i), hex_of(frame_of(c.polls[i]))) << "poll " << i;
    }
}

TEST_F(WaitsTest, CardWaitPollsWithTheOpenUntilACardAnswersWithItsSerial) {
    ASSERT_EQ(icrw_set_poll_interval(ICRW_POLL_INTERVAL_MIN), 0);
    // No card, then several cards (no serial number), then a card.
    answer(kNoCard);
    answer("600102");
    answer(kCardA);
    char serial[16] = {};
    EXPECT_EQ(icrw_wait_card(-1, serial), 0);
    EXPECT_STREQ(serial, "AAAAAAAAAA");
    ASSERT_EQ(script->written.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(written_hex(i), hex_of(frame_of(kOpen)));
    EXPECT_EQ(context().operation_code, OP_OPEN_CARD);
    EXPECT_EQ(context().last_status, 1);
}

TEST_F(WaitsTest, ATimeOutOfZeroPollsOnceAndLeavesAnEmptySerial) {
    answer(kNoCard);
    char serial[16] = "untouched";
    EXPECT_EQ(icrw_wait_card(0, serial), ICRW_WAIT_TIMEOUT);
    EXPECT_EQ(script->written.size(), 1u);
    EXPECT_STREQ(serial, "");
    EXPECT_EQ(context().last_status, ST_WAIT_TIMEOUT);
}

}  // namespace
}  // namespace icrw::testing
