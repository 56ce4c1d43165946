// The command catalogue of the reader protocol: one row per command byte,
// read by the library (which bytes of a frame its trace must not show), by
// the simulator (what each request holds and how long it is) and by the
// trace decoder (names, fields and the same secret bytes, read backwards).
//
// This folder is the bottom layer: pure data and pure functions, with no
// platform, no context and no allocation outside hex_text.h. The library
// compiles catalogue.cpp into its own object list; the tools link the
// folder as the small static library icrw_protocol, so that each reads the
// same table without linking the driver.
//
// A layout names the data bytes of a frame, field by field, separated by
// spaces: "name" is one byte, "name:N" N bytes, "name:*" the rest, and a
// trailing '!' marks a secret field (a key) that no log or trace may show.
// The secret byte ranges of a command follow from its layouts, so they are
// written once. Block reads and writes aimed at a sector trailer carry keys
// that other blocks do not: those rows have a trailer layout as well, taken
// when the request's block byte names a trailer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace icrw::protocol {

// Command bytes.
namespace code {
inline constexpr uint8_t kOpenCard = 0x31;
inline constexpr uint8_t kReadBlock = 0x32;
inline constexpr uint8_t kWriteBlock = 0x33;
inline constexpr uint8_t kLoadKey = 0x34;
inline constexpr uint8_t kClockSet = 0x35;
inline constexpr uint8_t kCloseReader = 0x36;
inline constexpr uint8_t kSelectApplication = 0x37;
inline constexpr uint8_t kCloseCard = 0x38;
inline constexpr uint8_t kWriteFile = 0x39;
inline constexpr uint8_t kReadFile = 0x3B;
inline constexpr uint8_t kIncrement = 0x3C;
inline constexpr uint8_t kDecrement = 0x3D;
inline constexpr uint8_t kReaderInfo = 0x3E;
inline constexpr uint8_t kDecrementPurse = 0x51;
inline constexpr uint8_t kDecrementPurseFile = 0x52;
inline constexpr uint8_t kCheckPurse = 0x53;
inline constexpr uint8_t kCheckPurseFile = 0x54;
inline constexpr uint8_t kRestorePurse = 0x55;
inline constexpr uint8_t kRestorePurseFile = 0x56;
inline constexpr uint8_t kClosePro = 0x58;
inline constexpr uint8_t kProDecrement = 0x5D;
inline constexpr uint8_t kProBalance = 0x5E;
inline constexpr uint8_t kProApdu = 0x88;
inline constexpr uint8_t kSamApdu = 0x98;
inline constexpr uint8_t kSamReset = 0x99;
inline constexpr uint8_t kBeep = 0xB0;
inline constexpr uint8_t kLineSpeed = 0xC1;
inline constexpr uint8_t kRepeatRequest = 0xE0;
inline constexpr uint8_t kOpenCardX = 0xF1;
inline constexpr uint8_t kWriteFileX = 0xF9;
inline constexpr uint8_t kReadFileX = 0xFB;
}  // namespace code

// Reader status bytes.
namespace status {
inline constexpr uint8_t kNoCard = 0x00;
inline constexpr uint8_t kOk = 0x01;
inline constexpr uint8_t kSeveralCards = 0x02;
inline constexpr uint8_t kCommandError = 0x6E;
inline constexpr uint8_t kFailed = 0x80;
inline constexpr uint8_t kAuthFailed = 0x81;
inline constexpr uint8_t kLengthError = 0x82;
inline constexpr uint8_t kDirectoryInvalid = 0x83;
inline constexpr uint8_t kGpbInvalid = 0x84;
inline constexpr uint8_t kNotFound = 0x85;
inline constexpr uint8_t kMacError = 0x89;  // the clock set's "clock setting failed"
inline constexpr uint8_t kSelectFailed = 0x91;
inline constexpr uint8_t kPurseShort = 0xA0;
inline constexpr uint8_t kPurseFailed = 0xA1;
inline constexpr uint8_t kPurseFormat = 0xA2;
inline constexpr uint8_t kResend = 0xE0;
}  // namespace status

// Byte ranges of a frame's data (the bytes after the code byte).
struct ByteRange {
    uint8_t offset = 0;
    uint8_t count = 0;
};

inline constexpr std::size_t kMaxSecretRanges = 2;

struct SecretRanges {
    std::array<ByteRange, kMaxSecretRanges> ranges{};

    constexpr bool empty() const {
        for (const ByteRange& r : ranges)
            if (r.count != 0) return false;
        return true;
    }
    constexpr bool covers(std::size_t data_index) const {
        for (const ByteRange& r : ranges)
            if (data_index >= r.offset && data_index < std::size_t{r.offset} + r.count) return true;
        return false;
    }
    // True when a range starts within the first data_count data bytes.
    constexpr bool within(std::size_t data_count) const {
        for (const ByteRange& r : ranges)
            if (r.count != 0 && r.offset < data_count) return true;
        return false;
    }
};

// The secret bytes of one exchange: of its request and of its answer.
struct Secrets {
    SecretRanges request;
    SecretRanges answer;

    constexpr bool empty() const { return request.empty() && answer.empty(); }
};

// Whether the byte at `index` of a frame (the start byte at 0) whose LEN
// byte is `len` must not be shown: a data byte of a secret range, or the
// BCC of a frame whose data hold one, since the BCC is the XOR of the
// secret bytes with bytes that are shown.
constexpr bool is_secret_byte(const SecretRanges& secrets, std::size_t index, std::size_t len) {
    if (secrets.empty()) return false;
    const std::size_t data_count = len == 0 ? 0 : len - 1;
    if (index >= 3 && index < 3 + data_count) return secrets.covers(index - 3);
    return index == len + 2 && secrets.within(data_count);
}

// ---- layouts ----------------------------------------------------------------

struct LayoutField {
    std::string_view name;
    std::size_t size = 1;
    bool rest = false;    // "name:*": every remaining byte
    bool secret = false;  // "name!"
};

// Takes the next field off the front of `layout`; false when none is left.
constexpr bool layout_next(std::string_view& layout, LayoutField& field) {
    while (!layout.empty() && layout.front() == ' ') layout.remove_prefix(1);
    if (layout.empty()) return false;
    const std::size_t space = layout.find(' ');
    std::string_view token = layout.substr(0, space);
    layout.remove_prefix(space == std::string_view::npos ? layout.size() : space);
    field = {};
    if (token.back() == '!') {
        field.secret = true;
        token.remove_suffix(1);
    }
    const std::size_t colon = token.find(':');
    field.name = token.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view n = token.substr(colon + 1);
        if (n == "*") {
            field.rest = true;
            field.size = 0;
        } else {
            field.size = 0;
            for (const char c : n) field.size = field.size * 10 + static_cast<std::size_t>(c - '0');
        }
    }
    return true;
}

// The bytes of a layout's fixed fields (all but a "rest" field).
constexpr std::size_t layout_fixed_size(std::string_view layout) {
    std::size_t n = 0;
    for (LayoutField f; layout_next(layout, f);) n += f.size;
    return n;
}

constexpr bool layout_is_variable(std::string_view layout) {
    for (LayoutField f; layout_next(layout, f);)
        if (f.rest) return true;
    return false;
}

constexpr SecretRanges layout_secrets(std::string_view layout) {
    SecretRanges secrets;
    std::size_t at = 0, next = 0;
    for (LayoutField f; layout_next(layout, f); at += f.size)
        if (f.secret && next < kMaxSecretRanges)
            secrets.ranges[next++] = {static_cast<uint8_t>(at), static_cast<uint8_t>(f.size)};
    return secrets;
}

// ---- commands ---------------------------------------------------------------

inline constexpr int kVariableSize = -1;

struct Command {
    uint8_t code;
    const char* name;            // "read-block"
    const char* request_layout;
    const char* answer_layout;   // of a success answer's data
    int request_size;            // data bytes, or kVariableSize
    int request_min;             // the fixed head of a variable request
    // Layouts taken instead when the request's block byte names a sector
    // trailer; null for commands that address no block.
    const char* trailer_request_layout = nullptr;
    const char* trailer_answer_layout = nullptr;
};

// The row of a command byte, or null for a byte the protocol does not know.
const Command* find_command(uint8_t code);
// Every row, for tests that walk the catalogue.
std::span<const Command> commands();

// The layouts that apply to a request with these data bytes (only the first
// two are looked at: key mode and block number).
std::string_view request_layout(const Command& command, std::span<const uint8_t> request_data);
std::string_view answer_layout(const Command& command, std::span<const uint8_t> request_data);

// The secret bytes of the request and of its answer, for a request of this
// command byte with these data bytes (as much of them as the layouts' choice
// needs); none for an unknown command byte.
Secrets secrets_of(uint8_t code, std::span<const uint8_t> request_data);

// The name of an answer's status byte, which a few commands give a meaning
// of their own; null for a status byte the protocol does not know.
const char* status_name(uint8_t command, uint8_t status);

}  // namespace icrw::protocol
