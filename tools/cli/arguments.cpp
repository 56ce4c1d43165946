// Hex texts and range checks of the tool's arguments.
#include "arguments.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "protocol/hex_text.h"
#include "report.h"

namespace icrw::tool {

// Empty text passes, so callers test the length themselves. The unsigned char matters: isxdigit is
// undefined for negative values, which a plain char above 127 can have.
bool is_hex(const std::string& text) {
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string hex_argument(const std::string& text, const std::string& what, std::size_t digits,
                         std::size_t max_digits) {
    // A digits of 0 selects the second rule: with max_digits 8, "A1B2" passes, "A1B" is odd and
    // fails, and empty text passes.
    const bool length_ok = digits != 0 ? text.size() == digits
                                       : text.size() % 2 == 0 && text.size() <= max_digits;
    if (!length_ok || !is_hex(text)) {
        const std::string rule = digits != 0 ? std::to_string(digits) + " hex digits"
                                             : "an even number of hex digits, at most " +
                                                   std::to_string(max_digits);
        usage_failure(what + " must be " + rule + ": \"" + text + "\"");
    }
    return upper(text);
}

// "A0B1C2" in groups of 4 gives "A0B1 C2"; the last group may be shorter. group must not be 0, or
// the loop would not advance.
std::string grouped(const std::string& hex, std::size_t group) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += group) {
        if (i != 0) out += ' ';
        out += hex.substr(i, group);
    }
    return out;
}

std::string hex_of(const uint8_t* bytes, std::size_t n) { return protocol::hex_text({bytes, n}); }

// out needs room for hex.size() / 2 bytes. The text must already be checked, since stoi throws
// when it finds no digit; an odd last digit is left out.
void bytes_of(const std::string& hex, uint8_t* out) {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out[i / 2] = static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
}

CLI::Validator hex_digits(std::size_t digits) {
    return CLI::Validator(
        [digits](std::string& text) -> std::string {
            if (text.size() == digits && is_hex(text)) return {};
            return "must be " + std::to_string(digits) + " hex digits, not \"" + text + "\"";
        },
        "HEX" + std::to_string(digits));
}

CLI::Validator not_empty(const char* what) {
    // The lambda keeps the pointer, not a copy of the words, so what must outlive the validator,
    // as a string literal does.
    return CLI::Validator(
        [what](std::string& text) { return text.empty() ? std::string("needs ") + what : std::string(); },
        "");
}

CLI::Validator whole_number(int64_t low, int64_t high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            const std::string rule = "must be a whole number from " + std::to_string(low) + " to " +
                                     std::to_string(high) + ", not \"" + text + "\"";
            // The length is tested first, which turns down overlong text before any conversion.
            if (text.empty() || text.size() > 12) return rule;
            std::size_t used = 0;
            long long v = 0;
            try {
                v = std::stoll(text, &used, 10);
            } catch (const std::exception&) {
                return rule;
            }
            // used is the number of characters stoll consumed; for "12x" it is 2 of 3, so the
            // trailing letter is refused.
            if (used != text.size() || v < low || v > high) return rule;
            return {};
        },
        "");
}

// A port of 0 means that the name is a path. "COM12" and "12" both give port 12, "/dev/ttyUSB0"
// gives 0 and the name, and "COM1234" has too many digits and stays a name. The port's upper limit
// is left to the caller.
DeviceChoice device_choice(const std::string& name) {
    std::string digits = name;
    if (digits.size() > 3 && (digits.rfind("COM", 0) == 0 || digits.rfind("com", 0) == 0))
        digits = digits.substr(3);
    const bool number = !digits.empty() && digits.size() <= 3 &&
                        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number) return {std::atoi(digits.c_str()), ""};
    return {0, name};
}

}  // namespace icrw::tool
