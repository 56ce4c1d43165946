// Hex texts and range checks of the tool's arguments.
#include "common/arguments.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/hex_text.h"
#include "common/failure.h"

namespace icrw::tool {

// An empty text passes, so callers that need digits must check the length as well. The `unsigned
// char` matters: `isxdigit` is undefined for negative values.
bool is_hex(const std::string& text) {
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A non-zero `digits` demands exactly that length and `max_digits` is then ignored. With `digits`
// 0, any even length up to `max_digits` will do, including none. The error quotes the text, so
// keys go through `secret_hex_argument` instead.
std::string hex_argument(const std::string& text, const std::string& what, std::size_t digits,
                         std::size_t max_digits) {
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

// Returns an empty string when the text is good. A fault is described by length or position alone,
// never by the characters: "12G4" with four digits expected gives "character 3 is not a hex
// digit".
std::string hex_fault(const std::string& text, std::size_t digits) {
    if (text.size() != digits) return "it has " + std::to_string(text.size()) + " characters";
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return "character " + std::to_string(i + 1) + " is not a hex digit";
    return "";
}

std::string secret_hex_argument(const std::string& text, const std::string& what, std::size_t digits) {
    const std::string fault = hex_fault(text, digits);
    if (!fault.empty()) usage_failure(what + " must be " + std::to_string(digits) + " hex digits: " + fault);
    return upper(text);
}

// The whole word must be hex, and longer words count too.
bool looks_like_key(const std::string& word) { return word.size() >= kKeyHexSize && is_hex(word); }

// Replaces each run of at least `kKeyHexSize` hex digits by its length and copies everything else.
// With a size of 12, "k=FFFFFFFFFFFF!" becomes "k=(12 hex digits)!".
std::string without_key_runs(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end - i >= kKeyHexSize)
            out += "(" + std::to_string(end - i) + " hex digits)";
        else
            out.append(text, i, std::max(end - i, std::size_t{1}));
        // At a character that is not a hex digit `end` equals `i`, so the step of one keeps the
        // loop moving.
        i = std::max(end, i + 1);
    }
    return out;
}

namespace {

// The length of the UTF-8 sequence at `at` that encodes a character other
// than a control character; 0 when there is none.
std::size_t printable_sequence(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead >= 0x20 && lead < 0x7F) return 1;
    // C0 and C1 could only start overlong forms, and leads above F4 only codes beyond 10FFFF, so
    // neither is given a length.
    const std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t code = lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by sequence length: the smallest code that needs that many bytes. E0 80 80 decodes
    // to 0, below 0x800, and is refused as overlong.
    const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool control = code <= 0x9F;  // C1 controls
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (code < lowest[n] || control || surrogate || code > 0x10FFFF) return 0;
    return n;
}

std::string escape_byte(unsigned char c) {
    switch (c) {
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        default: break;
    }
    static const char digits[] = "0123456789ABCDEF";
    return std::string("\\x") + digits[c >> 4] + digits[c & 15];
}

// The characters of `text`, each as a message shows it.
std::vector<std::string> shown_characters(const std::string& text) {
    std::vector<std::string> characters;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = printable_sequence(text, i);
        if (n == 0) {
            // Only one byte is consumed, so a broken sequence does not swallow the valid character
            // that may follow it.
            characters.push_back(escape_byte(static_cast<unsigned char>(text[i])));
            ++i;
        } else if (text[i] == '\\') {
            // Doubling the backslash keeps a literal "\n" in the text distinct from an escaped
            // line feed.
            characters.emplace_back("\\\\");
            ++i;
        } else {
            characters.push_back(text.substr(i, n));
            i += n;
        }
    }
    return characters;
}

}  // namespace

std::string escaped(const std::string& text) {
    std::string out;
    for (const std::string& c : shown_characters(text)) out += c;
    return out;
}

// The limit counts characters as displayed: a multi-byte character counts as one, an escape as its
// full length. An entry that starts with a backslash is an escape, because a literal one is stored
// doubled.
std::string shown(const std::string& text, std::size_t limit) {
    const std::vector<std::string> characters = shown_characters(text);
    // An escape shows as several characters, each of which counts.
    const auto width = [](const std::string& c) { return c[0] == '\\' ? c.size() : std::size_t{1}; };
    std::size_t total = 0;
    for (const std::string& c : characters) total += width(c);
    if (total <= limit) return escaped(text);
    std::string out;
    std::size_t count = 0;
    for (const std::string& c : characters) {
        // Room for the three dots is kept back. With limit 10, eleven plain letters become seven
        // letters and "...". Stopping between entries means neither an escape nor a UTF-8 sequence
        // is split.
        if (count + width(c) + 3 > limit) break;
        out += c;
        count += width(c);
    }
    return out + "...";
}

// "FF0780" in groups of 2 becomes "FF 07 80"; the last group may be shorter. `group` must be at
// least 1, or the loop would not advance.
std::string grouped(const std::string& hex, std::size_t group) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += group) {
        if (i != 0) out += ' ';
        out += hex.substr(i, group);
    }
    return out;
}

std::string hex_of(const uint8_t* bytes, std::size_t n) { return protocol::hex_text({bytes, n}); }

// Writes half as many bytes as there are digits, so `out` needs that much room. An odd last digit
// is dropped, and the digits must have been checked beforehand.
void bytes_of(const std::string& hex, uint8_t* out) {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out[i / 2] = static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
}

// Anything but exactly eight hex digits leaves the bytes zero, so callers can't tell a malformed
// text from a real zero. The cast makes "FFFFFFFF" -1.
int32_t le_value(const std::string& hex) {
    std::array<uint8_t, 4> bytes{};
    if (hex.size() == 2 * bytes.size() && is_hex(hex)) bytes_of(hex, bytes.data());
    return static_cast<int32_t>(protocol::le32(bytes.data()));
}

// A `Check` returns an empty string to accept and the complaint otherwise. The lambda keeps only
// the pointer, so `what` must outlive it; a string literal does.
Check not_empty(const char* what) {
    return [what](const std::string& text) { return text.empty() ? std::string("needs ") + what : std::string(); };
}

Check whole_number(int64_t low, int64_t high) {
    return [low, high](const std::string& text) -> std::string {
        const std::string rule = "must be a whole number from " + std::to_string(low) + " to " +
                                 std::to_string(high) + ", not \"" + text + "\"";
        // Twelve characters always fit in a `long long`, so `stoll` can't overflow and the catch
        // below is left with texts that hold no number.
        if (text.empty() || text.size() > 12) return rule;
        std::size_t used = 0;
        long long v = 0;
        try {
            v = std::stoll(text, &used, 10);
        } catch (const std::exception&) {
            return rule;
        }
        // `stoll` stops at the first character it can't use, so "12abc" yields 12 with `used` at
        // 2; comparing with the size rejects it.
        if (used != text.size() || v < low || v > high) return rule;
        return {};
    };
}

// Returns either a port number with an empty name, or 0 with the name unchanged. "COM3" and "3"
// give port 3, while "/dev/ttyS0" and "COM1234" stay names. The limit of three digits also keeps
// `atoi` in range.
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
