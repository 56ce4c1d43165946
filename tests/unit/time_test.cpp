// Time conversions under fixed time zones: the epoch in a zone eight hours
// ahead of UTC, the 32-bit range at both ends, carried fields, short and
// long texts, round trips across daylight-saving changes, and the status
// behaviour of the three functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

// TZ as the C library reads it, on either platform; a null value removes it.
void set_time_zone(const char* tz) {
#if defined(_WIN32)
    _putenv_s("TZ", tz != nullptr ? tz : "");
    _tzset();
#else
    if (tz != nullptr) setenv("TZ", tz, 1);
    else unsetenv("TZ");
    tzset();
#endif
}

// Sets TZ for one test and puts the old value back afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        set_time_zone(tz);
    }
    ~TimeZone() { set_time_zone(old_ ? old_->c_str() : nullptr); }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

constexpr const char* kChina = "CST-8";                          // UTC+8, no DST
constexpr const char* kUtc = "UTC0";
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";  // with DST
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Every test starts after a previous command's failure: the two
// conversions leave it alone, get_time and the refusals replace it.
class TimeTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        leave_an_earlier_failure();
    }
    static int32_t seconds_of(const char* text) {
        int32_t seconds = 12345;
        EXPECT_EQ(stimetoltime(text, &seconds), 0) << text;
        return seconds;
    }
    static std::string text_of(int32_t seconds) {
        char out[16];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(ltimetostime(seconds, out), 0) << seconds;
        return out;
    }
};

TEST_F(TimeTest, EpochInAZoneEightHoursAheadOfUtc) {
    TimeZone zone(kChina);
    EXPECT_EQ(text_of(0), "19700101080000");
    EXPECT_EQ(seconds_of("19700101080000"), 0);
    expect_earlier_failure_kept();
}

TEST_F(TimeTest, LtimetostimeOfANegativeCountIsTheEmptyText) {
    TimeZone zone(kChina);
    EXPECT_EQ(text_of(-1), "");
    EXPECT_EQ(text_of(INT32_MIN), "");
    expect_earlier_failure_kept();
}

TEST_F(TimeTest, TheThirtyTwoBitRangeBoundsBothDirections) {
    TimeZone zone(kUtc);
    EXPECT_EQ(seconds_of("19700101000000"), 0);
    EXPECT_EQ(seconds_of("20380119031407"), INT32_MAX);
    EXPECT_EQ(text_of(INT32_MAX), "20380119031407");
    EXPECT_EQ(seconds_of("20380119031408"), -1) << "one second past the range";
    EXPECT_EQ(seconds_of("19691231235959"), -1);
}

TEST_F(TimeTest, YearsBefore1970AndAfter2038GiveMinusOne) {
    TimeZone zone(kChina);
    const char* texts[] = {
        "19700101000000",  // local midnight is 16:00 UTC the day before
        "19690615120000", "19000101000000", "00010101000000",
        "20390101000000", "20381231235959", "99991231235959",
    };
    for (const char* text : texts) EXPECT_EQ(seconds_of(text), -1) << text;
    expect_earlier_failure_kept();
}

TEST_F(TimeTest, FieldsOutOfRangeCarryIntoTheNextUnit) {
    TimeZone zone(kChina);
    EXPECT_EQ(seconds_of("20231301000000"), seconds_of("20240101000000")) << "month 13";
    EXPECT_EQ(seconds_of("20240101000060"), seconds_of("20240101000100")) << "second 60";
    EXPECT_EQ(seconds_of("20240230000000"), seconds_of("20240301000000")) << "30 February";
    EXPECT_EQ(seconds_of("20240100000000"), seconds_of("20231231000000")) << "day 0";
}

TEST_F(TimeTest, FieldsAreReadByAtoiRulesWithinTheirPositions) {
    TimeZone zone(kChina);
    const int32_t new_year = seconds_of("20240101000000");
    EXPECT_NE(new_year, -1);
    EXPECT_EQ(seconds_of("2024 1 1000000"), new_year) << "leading space";
    EXPECT_EQ(seconds_of("2024+1+1000000"), new_year) << "sign";
    EXPECT_EQ(seconds_of("20240101000000999"), new_year) << "after the 14th ignored";
    EXPECT_EQ(seconds_of("20240101000000 extra"), new_year);
    EXPECT_EQ(seconds_of("2024AB01000000"), seconds_of("20231201000000")) << "no digits: month 0";
    EXPECT_EQ(seconds_of("20240131-10000"), seconds_of("20240130230000")) << "hour -1";
    EXPECT_EQ(seconds_of("2024011A000000"), new_year) << "digits up to the first non-digit";
}

TEST_F(TimeTest, AShortTextReadsItsMissingFieldsAsZero) {
    TimeZone zone(kChina);
    // Heap copies of exactly their length: a read past the NUL would show
    // under the address sanitizer.
    const struct {
        const char* name;
        const char* text;
        const char* same_as;
    } cases[] = {
        {"no_minutes", "2024010112", "20240101120000"},
        {"one_hour_digit", "202401011", "20240101010000"},
        {"date_only", "20240101", "20240101000000"},
        {"no_day_is_day_0", "202403", "20240229000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = std::strlen(c.text) + 1;
        auto* copy = new char[n];
        std::memcpy(copy, c.text, n);
        EXPECT_EQ(seconds_of(copy), seconds_of(c.same_as));
        delete[] copy;
    }
    EXPECT_EQ(seconds_of(""), -1) << "year 0";
}

TEST_F(TimeTest, RoundTripsInZonesWithAndWithoutDaylightSavingTime) {
    // Summer and winter in each zone, a second before and after a change.
    const int32_t counts[] = {0, 1, 86399, 1000000000, 1711846799, 1711846800,
                              1719835200, 1730000000, 1735689599, INT32_MAX};
    for (const char* tz : {kChina, kUtc, kCentralEurope, kNewYork}) {
        TimeZone zone(tz);
        for (int32_t seconds : counts) {
            const std::string text = text_of(seconds);
            ASSERT_EQ(text.size(), 14u) << tz << " " << seconds;
            // In a zone behind UTC the first hours after the epoch are 1969
            // local time; their counts are in range and come back.
            EXPECT_EQ(seconds_of(text.c_str()), seconds) << tz << " " << text;
        }
    }
}

TEST_F(TimeTest, TextsOf1969ThatCarryIntoTheRangeHaveTheirCounts) {
    // 1969 fields that name a time at or after the epoch: the evening of
    // 31 December behind UTC, and months or days that carry into 1970.
    TimeZone zone(kNewYork);
    EXPECT_EQ(seconds_of("19691231185959"), -1);
    EXPECT_EQ(seconds_of("19691231190000"), 0);
    EXPECT_EQ(seconds_of("19691231235959"), 17999);
    EXPECT_EQ(seconds_of("19691301000000"), 18000);
    EXPECT_EQ(seconds_of("19691232000000"), 18000);
    EXPECT_EQ(seconds_of("19700001190000"), -1) << "month 0 is December 1969";
    EXPECT_EQ(seconds_of("19700100190000"), 0) << "day 0 is 31 December 1969";
}

TEST_F(TimeTest, StimetoltimeLetsTheZoneDecideDaylightSavingTime) {
#if defined(_WIN32)
    // The Windows C runtime takes no change rules from TZ (Wine's applies
    // none at all), so there is no zone here whose summer time is known.
    GTEST_SKIP() << "TZ carries no daylight-saving rules for the Windows C runtime";
#endif
    TimeZone zone(kCentralEurope);
    // Noon in July is CEST (UTC+2), noon in January CET (UTC+1).
    EXPECT_EQ(seconds_of("20240701120000"), 1719828000);
    EXPECT_EQ(seconds_of("20240115120000"), 1705316400);
}

TEST_F(TimeTest, GetTimeWritesTheCurrentLocalTimeAndReportsOk) {
    TimeZone zone(kChina);
    char out[32];
    std::memset(out, 'x', sizeof out);
    const auto before = static_cast<int32_t>(std::time(nullptr));
    EXPECT_EQ(get_time(out), 0);
    const auto after = static_cast<int32_t>(std::time(nullptr));
    ASSERT_EQ(std::strlen(out), 14u);
    EXPECT_EQ(out[15], 'x') << "14 digits and a NUL";
    for (int i = 0; i < 14; ++i) EXPECT_TRUE(out[i] >= '0' && out[i] <= '9') << out;
    EXPECT_EQ(context().last_status, ST_OK);
    EXPECT_EQ(context().nak_counter, 0);
    char message[64];
    EXPECT_EQ(getwyicerror(message), ST_OK);

    const int32_t seconds = seconds_of(out);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(text_of(seconds), out);
}

TEST_F(TimeTest, NullPointersAreRefusedByPosition) {
    static int32_t seconds;
    const struct {
        const char* name;
        int32_t (*call)();
        int32_t status;
    } cases[] = {
        {"get_time_null_out", [] { return get_time(nullptr); }, ST_PARAM1},
        {"stimetoltime_null_text", [] { return stimetoltime(nullptr, &seconds); }, ST_PARAM1},
        {"stimetoltime_both_null", [] { return stimetoltime(nullptr, nullptr); }, ST_PARAM1},
        {"stimetoltime_null_out", [] { return stimetoltime("20240101000000", nullptr); }, ST_PARAM2},
        {"ltimetostime_null_out", [] { return ltimetostime(0, nullptr); }, ST_PARAM2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context().nak_counter = 3;
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(context().last_status, c.status);
        EXPECT_EQ(context().nak_counter, 0) << "refused through the report";
    }
}

}  // namespace
}  // namespace icrw::testing
