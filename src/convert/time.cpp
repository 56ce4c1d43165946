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

// Seconds of a local broken-down time, or -1 outside 0..2^31-1. The local
// time rules decide whether daylight-saving time applies, so the result is
// the inverse of ltimetostime.
int32_t seconds_of_local_time(std::tm& tm) {
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime's own -1 is also the count for 23:59:59 UTC on 31 December
    // 1969; both lie outside the range and give -1 alike.
    if (t < 0 || t > static_cast<std::time_t>(std::numeric_limits<int32_t>::max())) return kNoSeconds;
    return static_cast<int32_t>(t);
}

}  // namespace

extern "C" int32_t ICRW_CALL get_time(char* out) {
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
    if (out == nullptr) return report_status(ST_PARAM2);
    std::tm tm{};
    // Negative counts lie before the epoch and have no text.
    if (seconds < 0 || !local_time_of(static_cast<std::time_t>(seconds), tm) ||
        std::strftime(out, kTimeOutputLimit, kTimeFormat, &tm) == 0)
        out[0] = '\0';
    return 0;
}
