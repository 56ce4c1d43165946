// The lookup of the English beside a message, over the generated rows.
#include "common/explanations.h"

#include <cctype>
#include <string_view>

namespace icrw::tool {

namespace {

struct Explanation {
    int32_t error_number;
    const char* message;  // UTF-8; a port message holds one "%d"
    const char* english;
};

constexpr Explanation kExplanations[] = {
#include "explanations.inc"
};

// Whether `message` is `pattern` with a run of digits in place of its "%d".
bool matches(std::string_view pattern, std::string_view message) {
    const std::size_t mark = pattern.find("%d");
    if (mark == std::string_view::npos) return pattern == message;
    const std::string_view head = pattern.substr(0, mark), tail = pattern.substr(mark + 2);
    if (message.size() <= head.size() + tail.size() || !message.starts_with(head) || !message.ends_with(tail))
        return false;
    for (const char c : message.substr(head.size(), message.size() - head.size() - tail.size()))
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

}  // namespace

std::string explain(int32_t error_number, const std::string& message) {
    for (const Explanation& e : kExplanations)
        if (e.error_number == error_number && matches(e.message, message)) return e.english;
    return {};
}

std::string explained(int32_t error_number, const std::string& message) {
    const std::string english = explain(error_number, message);
    return message + " (error " + std::to_string(error_number) + (english.empty() ? "" : ": " + english) + ")";
}

}  // namespace icrw::tool
