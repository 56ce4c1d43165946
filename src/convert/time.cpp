// Time conversions: the library's time text "%Y%m%d%H%M%S" of local time
// and 32-bit seconds since 1970 UTC.
//
// The time text doubles as the reader's clock text (read as hex text, its 14
// digits are seven BCD bytes), so the text of get_time can go straight to
// open_reader. Local time follows the C library's rules for the machine's
// configured time zone.
//
// The seconds are 32-bit whatever the platform's time_t: a time before the
// epoch or past the last second of that range (January 2038) has no count
// and gives -1, and only counts from 0 upwards are turned back into text.
// Only the standard library is used, so the same code builds for POSIX and
// for 32-bit Windows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"

using namespace icrw;

namespace {

constexpr char kTimeFormat[] = "%Y%m%d%H%M%S";
constexpr std::size_t kTimeTextLength = 14;
constexpr std::size_t kFormatAreaSize = 128;       // get_time's internal text
constexpr std::size_t kTimeOutputLimit = 16;       // ltimetostime's formatting limit
constexpr int32_t kNoSeconds = -1;

// Field positions of the time text: year, month, day, hour, minute, second.
struct TimeField {
    std::size_t offset;
    std::size_t width;
};
constexpr TimeField kYear{0, 4}, kMonth{4, 2}, kDay{6, 2}, kHour{8, 2}, kMinute{10, 2}, kSecond{12, 2};

// The local broken-down time of `t`. localtime_r is thread-safe on POSIX;
// the Windows C runtime keeps localtime's result per thread, so plain
// localtime is already safe there and needs no _s variant.
bool local_time_of(std::time_t t, std::tm& out) {
#if defined(_WIN32)
    const std::tm* result = std::localtime(&t);
    if (result == nullptr) return false;
    out = *result;
    return true;
#else
    return localtime_r(&t, &out) != nullptr;
#endif
}

// Length of `text` up to `limit`, reading no character after its NUL.
std::size_t bounded_length(const char* text, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One field read by atoi's rules but confined to the field: leading white
// space, an optional sign, digits up to the first non-digit. The text may
// end (NUL) inside or before the field; the missing characters read as the
// end of the field, so a short text gives zero for the fields it lacks.
int field_value(const char* text, std::size_t text_length, TimeField field) {
    const std::size_t end = field.offset + field.width < text_length ? field.offset + field.width : text_length;
    std::size_t i = field.offset;
    while (i < end && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int value = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

#if defined(_WIN32)
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// Days since 1 January 1970 of a civil date (month 0..11), and back.
int64_t days_of_date(int64_t year, int64_t month, int64_t day) {
    const int64_t y = month < 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (month < 2 ? month + 10 : month - 2) + 2) / 5 + day - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

std::tm date_of_days(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t month = mp < 10 ? mp + 2 : mp - 10;
    std::tm tm{};
    tm.tm_year = static_cast<int>(yoe + era * 400 + (month < 2 ? 1 : 0) - 1900);
    tm.tm_mon = static_cast<int>(month);
    tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    return tm;
}

// mktime on Windows. The C runtime refuses a year field before 1970 even
// when the fields carry into 1970 (month 13 of 1969) or the time lies at or
// after the epoch in a zone behind UTC (the evening of 31 December 1969 in
// New York), and Wine's runtime carries a negative month into the same year.
// So the fields are carried here by the civil calendar and the runtime gets
// an ordinary date; a time on the last day of 1969 is converted a day later
// and taken back by a day, the offset from UTC being the same on both days.
// Earlier times, and whatever the runtime still refuses, give -1.
std::time_t mktime_carried(const std::tm& tm) {
    const int64_t year = 1900 + static_cast<int64_t>(tm.tm_year) + tm.tm_mon / 12 - (tm.tm_mon % 12 < 0 ? 1 : 0);
    const int64_t month = (tm.tm_mon % 12 + 12) % 12;
    const int64_t naive = days_of_date(year, month, tm.tm_mday) * kSecondsPerDay +
                          tm.tm_hour * int64_t{3600} + tm.tm_min * int64_t{60} + tm.tm_sec;
    if (naive < -kSecondsPerDay) return -1;
    const bool last_day_of_1969 = naive < 0;
    const int64_t shifted = last_day_of_1969 ? naive + kSecondsPerDay : naive;
    const int64_t days = shifted / kSecondsPerDay;
    const int64_t of_day = shifted % kSecondsPerDay;
    std::tm carried = date_of_days(days);
    carried.tm_hour = static_cast<int>(of_day / 3600);
    carried.tm_min = static_cast<int>(of_day / 60 % 60);
    carried.tm_sec = static_cast<int>(of_day % 60);
    carried.tm_isdst = -1;
    const std::time_t t = std::mktime(&carried);
    if (t == -1) return -1;
    return last_day_of_1969 ? t - static_cast<std::time_t>(kSecondsPerDay) : t;
}
#endif

// Seconds of a local broken-down time, or -1 outside 0..2^31-1. The local
// time rules decide whether daylight-saving time applies, so the result is
// the inverse of ltimetostime.
int32_t seconds_of_local_time(std::tm& tm) {
    tm.tm_isdst = -1;
#if defined(_WIN32)
    const std::time_t t = mktime_carried(tm);
#else
    const std::time_t t = std::mktime(&tm);
#endif
    // mktime's own -1 is also the count for 23:59:59 UTC on 31 December
    // 1969; both lie outside the range and give -1 alike.
    if (t < 0 || t > static_cast<std::time_t>(std::numeric_limits<int32_t>::max())) return kNoSeconds;
    return static_cast<int32_t>(t);
}

}  // namespace

extern "C" int32_t ICRW_CALL get_time(char* out) {
    const icrw::ExportCall call;
    if (out == nullptr) return report_status(ST_PARAM1);
    char text[kFormatAreaSize] = {};
    std::tm tm{};
    if (!local_time_of(std::time(nullptr), tm) || std::strftime(text, sizeof text, kTimeFormat, &tm) == 0)
        text[0] = '\0';
    // The caller's buffer holds 14 digits and a NUL; a text that would not
    // fit (a year past 9999) is given as the empty text of a failed
    // conversion rather than overrun it.
    if (std::strlen(text) > kTimeTextLength) text[0] = '\0';
    std::memcpy(out, text, std::strlen(text) + 1);
    return report_status(ST_OK);
}

extern "C" int32_t ICRW_CALL stimetoltime(const char* text, int32_t* out) {
    const icrw::ExportCall call;
    if (text == nullptr) return report_status(ST_PARAM1);
    if (out == nullptr) return report_status(ST_PARAM2);
    // Never look past the text's NUL: a shorter text simply lacks fields.
    const std::size_t length = bounded_length(text, kTimeTextLength);
    std::tm tm{};
    tm.tm_year = field_value(text, length, kYear) - 1900;
    tm.tm_mon = field_value(text, length, kMonth) - 1;
    tm.tm_mday = field_value(text, length, kDay);
    tm.tm_hour = field_value(text, length, kHour);
    tm.tm_min = field_value(text, length, kMinute);
    tm.tm_sec = field_value(text, length, kSecond);
    *out = seconds_of_local_time(tm);
    return 0;
}

extern "C" int32_t ICRW_CALL ltimetostime(int32_t seconds, char* out) {
    const icrw::ExportCall call;
    if (out == nullptr) return report_status(ST_PARAM2);
    std::tm tm{};
    // Negative counts lie before the epoch and have no text.
    if (seconds < 0 || !local_time_of(static_cast<std::time_t>(seconds), tm) ||
        std::strftime(out, kTimeOutputLimit, kTimeFormat, &tm) == 0)
        out[0] = '\0';
    return 0;
}
