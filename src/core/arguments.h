// Argument tests, in the order the exports take their arguments.
//
// Every export tests its arguments after storing its operation code; the
// first failed test decides the status (ST_PARAM1..5 by position) and nothing
// reaches the line. The helpers here are the tests that several layers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>

namespace icrw {

struct Check {
    bool passed;
    int32_t status;  // reported when this is the first check that failed
};

// The status of the first failed check, in argument order.
inline std::optional<int32_t> first_refusal(std::initializer_list<Check> checks) {
    for (const Check& c : checks)
        if (!c.passed) return c.status;
    return std::nullopt;
}

constexpr bool in_range(int32_t value, int32_t low, int32_t high) {
    return value >= low && value <= high;
}

// A text of exactly `length` characters; a null text fails. Reads at most
// length + 1 characters, so an unterminated text is never overrun.
inline bool has_length(const char* text, std::size_t length) {
    return text != nullptr && strnlen(text, length + 1) == length;
}

}  // namespace icrw
