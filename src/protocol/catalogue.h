// The command catalogue of the reader protocol: one row per command byte,
// read by the library (which bytes of a frame its trace must not show), by
// the simulator (what each request holds and how long it is) and by the
// trace decoder (names, fields and the same secret bytes, read backwards);
// beside it the memory card's layout that the block commands address
// (access.h and value_block.h hold the coding of trailers and value
// blocks).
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

#include "icrw/icrw_ext.h"
#include "protocol/frame.h"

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
inline constexpr uint8_t kRepeatRequest = kRetryCode;
inline constexpr uint8_t kOpenCardX = 0xF1;
inline constexpr uint8_t kWriteFileX = 0xF9;
inline constexpr uint8_t kReadFileX = 0xFB;
}  // namespace code

// Reader status bytes.
// The public header names them for callers (icrw_last_reader_status).
namespace status {
inline constexpr uint8_t kNoCard = ICRW_READER_NO_CARD;
inline constexpr uint8_t kOk = ICRW_READER_OK;
inline constexpr uint8_t kSeveralCards = ICRW_READER_SEVERAL_CARDS;
inline constexpr uint8_t kCommandError = ICRW_READER_COMMAND_ERROR;
inline constexpr uint8_t kFailed = ICRW_READER_FAILED;
inline constexpr uint8_t kAuthFailed = ICRW_READER_AUTH_FAILED;
inline constexpr uint8_t kLengthError = ICRW_READER_LENGTH_ERROR;
inline constexpr uint8_t kDirectoryInvalid = ICRW_READER_DIRECTORY_INVALID;
inline constexpr uint8_t kGpbInvalid = ICRW_READER_GPB_INVALID;
inline constexpr uint8_t kNotFound = ICRW_READER_NOT_FOUND;
inline constexpr uint8_t kMacError = ICRW_READER_MAC_ERROR;  // the clock set's "clock setting failed"
inline constexpr uint8_t kSelectFailed = ICRW_READER_SELECT_FAILED;
inline constexpr uint8_t kPurseShort = ICRW_READER_PURSE_SHORT;
inline constexpr uint8_t kPurseFailed = ICRW_READER_PURSE_FAILED;
inline constexpr uint8_t kPurseFormat = ICRW_READER_PURSE_FORMAT;
inline constexpr uint8_t kResend = kRetryCode;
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

// The secret bytes of one exchange: of its request and of its answer, and
// the data bytes of its full success answer (the only data size, besides a
// status-only answer, that the trace of an answer with secrets names).
struct Secrets {
    SecretRanges request;
    SecretRanges answer;
    std::size_t answer_data_size = 0;

    constexpr bool empty() const { return request.empty() && answer.empty(); }
};

// Whether the byte at `index` of a frame (the start byte at 0) whose LEN
// byte is `len` must not be shown: a data byte of a secret range, or the
// BCC of a frame whose data hold one, since the BCC is the XOR of the
// secret bytes with bytes that are shown.
constexpr bool is_secret_byte(const SecretRanges& secrets, std::size_t index, std::size_t len) {
    if (secrets.empty()) return false;
    const std::size_t data_count = len == 0 ? 0 : len - 1;
    if (index >= kDataOffset && index < kDataOffset + data_count) return secrets.covers(index - kDataOffset);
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

// The offset of the field `name` in a layout, and its size; a name the
// layout does not hold gives the layout's fixed size and 0.
constexpr std::size_t layout_offset(std::string_view layout, std::string_view name) {
    std::size_t at = 0;
    for (LayoutField f; layout_next(layout, f); at += f.size)
        if (f.name == name) return at;
    return at;
}

constexpr std::size_t layout_size(std::string_view layout, std::string_view name) {
    for (LayoutField f; layout_next(layout, f);)
        if (f.name == name) return f.size;
    return 0;
}

// Two layouts as one, for a request that carries a block's bytes.
template <std::size_t A, std::size_t B>
struct JoinedLayout {
    char text[A + B - 1] = {};
};

template <std::size_t A, std::size_t B>
constexpr JoinedLayout<A, B> join_layouts(const char (&head)[A], const char (&tail)[B]) {
    JoinedLayout<A, B> joined;
    for (std::size_t i = 0; i + 1 < A; ++i) joined.text[i] = head[i];
    for (std::size_t i = 0; i < B; ++i) joined.text[A - 1 + i] = tail[i];
    return joined;
}

// ---- the memory card --------------------------------------------------------

// Sectors of four blocks (the counts are the public header's); the last
// block of each sector is its trailer, which holds the sector's keys and
// access bits.
inline constexpr int kSectors = ICRW_SECTORS;
inline constexpr int kBlocksPerSector = ICRW_BLOCKS_PER_SECTOR;
inline constexpr int kBlocks = ICRW_BLOCKS;
constexpr int sector_of(int block) { return block / kBlocksPerSector; }
constexpr bool is_trailer_block(int block) { return block % kBlocksPerSector == kBlocksPerSector - 1; }
constexpr int trailer_of(int sector) { return sector * kBlocksPerSector + kBlocksPerSector - 1; }

// The 16 bytes of a sector trailer: key A, three access bytes, the general
// purpose byte, key B. Every block has the trailer's size.
inline constexpr char kTrailerLayout[] = "keyA:6! access:3 gpb keyB:6!";
inline constexpr std::size_t kBlockSize = layout_fixed_size(kTrailerLayout);
inline constexpr std::size_t kKeySize = layout_size(kTrailerLayout, "keyA");
inline constexpr std::size_t kKeyAOffset = layout_offset(kTrailerLayout, "keyA");
inline constexpr std::size_t kKeyBOffset = layout_offset(kTrailerLayout, "keyB");
inline constexpr std::size_t kAccessOffset = layout_offset(kTrailerLayout, "access");
inline constexpr std::size_t kAccessBytes = layout_size(kTrailerLayout, "access");
inline constexpr std::size_t kGpbOffset = layout_offset(kTrailerLayout, "gpb");
// The public header states the same layout for callers.
static_assert(kBlockSize == ICRW_BLOCK_SIZE && kKeySize == ICRW_KEY_SIZE);
static_assert(kKeyAOffset == ICRW_TRAILER_KEY_A_OFFSET && kKeyBOffset == ICRW_TRAILER_KEY_B_OFFSET);
static_assert(kAccessOffset == ICRW_TRAILER_ACCESS_OFFSET && kAccessBytes == ICRW_TRAILER_ACCESS_SIZE);
static_assert(kGpbOffset == ICRW_TRAILER_GPB_OFFSET);

// A trailer's hex text (two digits a byte) for a tool to show, with every
// digit of a secret field (both keys) as '*' and NUL-terminated; a text
// that is not a whole trailer comes back all '*', since it cannot be told
// which of its digits are keys.
inline constexpr std::size_t kTrailerTextLength = 2 * kBlockSize;
using TrailerText = std::array<char, kTrailerTextLength + 1>;

constexpr TrailerText masked_trailer(std::string_view hex) {
    TrailerText masked{};
    for (std::size_t i = 0; i < kTrailerTextLength; ++i) masked[i] = '*';
    if (hex.size() != kTrailerTextLength) return masked;
    const SecretRanges secrets = layout_secrets(kTrailerLayout);
    for (std::size_t i = 0; i < kTrailerTextLength; ++i)
        if (!secrets.covers(i / 2)) masked[i] = hex[i];
    return masked;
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

inline constexpr auto kTrailerWriteLayout = join_layouts("mode block ", kTrailerLayout);

// clang-format off
inline constexpr Command kCommands[] = {
    {code::kClockSet,            "clock-set",            "clock:7",                                       "",           7,             0},
    {code::kCloseReader,         "close-reader",         "",                                              "",           0,             0},
    {code::kLineSpeed,           "set-line-speed",       "code",                                          "",           1,             0},
    {code::kReaderInfo,          "reader-info",          "",                                              "info:6",     0,             0},
    {code::kBeep,                "beep",                 "count duration:2",                              "",           3,             0},
    {code::kOpenCard,            "open-card",            "request:2",                                     "serial:5",   2,             0},
    {code::kOpenCardX,           "open-card-x",          "selector request:3",                            "serial:5",   4,             0},
    {code::kCloseCard,           "close-card",           "",                                              "",           0,             0},
    {code::kLoadKey,             "load-key",             "mode number key:6!",                            "",           8,             0},
    {code::kReadBlock,           "read-block",           "mode block",                                    "data:16",    2,             0,
                                                         nullptr,                                         kTrailerLayout},
    {code::kWriteBlock,          "write-block",          "mode block data:16",                            "",           18,            0,
                                                         kTrailerWriteLayout.text,                        nullptr},
    {code::kSelectApplication,   "select-application",   "application:2",                                 "",           kVariableSize, 0},
    {code::kWriteFile,           "write-file",           "application:2 file block byte count data:*",    "",           kVariableSize, 6},
    {code::kWriteFileX,          "write-file-x",         "application:2 file:2 block byte count data:*",  "",           kVariableSize, 7},
    {code::kReadFile,            "read-file",            "application:2 file block blocks",               "data:*",     5,             0},
    {code::kReadFileX,           "read-file-x",          "application:2 file:2 block blocks",             "data:*",     6,             0},
    {code::kDecrement,           "decrement",            "application:2 file amount:4",                   "value:4",    7,             0},
    {code::kIncrement,           "increment",            "application:2 file amount:4",                   "value:4",    7,             0},
    {code::kDecrementPurse,      "decrement-purse",      "mode sector zero amount:4",                     "value:4",    7,             0},
    {code::kDecrementPurseFile,  "decrement-purse-file", "application:2 file amount:4",                   "value:4",    7,             0},
    {code::kCheckPurse,          "check-purse",          "mode sector zero option",                       "value:4",    4,             0},
    {code::kCheckPurseFile,      "check-purse-file",     "application:2 file option",                     "value:4",    4,             0},
    {code::kRestorePurse,        "restore-purse",        "mode sector zero option",                       "",           4,             0},
    {code::kRestorePurseFile,    "restore-purse-file",   "application:2 file option",                     "",           4,             0},
    {code::kProDecrement,        "pro-decrement",        "application:2 amount:4 data:7",                 "balance:4",  13,            0},
    {code::kProBalance,          "pro-balance",          "application:2",                                 "balance:4",  2,             0},
    {code::kProApdu,             "pro-apdu",             "apdu:*",                                        "response:*", kVariableSize, 0},
    {code::kClosePro,            "close-pro",            "",                                              "",           0,             0},
    {code::kSamApdu,             "sam-apdu",             "apdu:*",                                        "response:*", kVariableSize, 0},
    {code::kSamReset,            "sam-reset",            "",                                              "atr:*",      0,             0},
    {code::kRepeatRequest,       "repeat-request",       "",                                              "",           0,             0},
};
// clang-format on

// The row of a command byte, or null for a byte the protocol does not know.
constexpr const Command* find_command(uint8_t code) {
    for (const Command& c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

// Every row, for tests that walk the catalogue.
constexpr std::span<const Command> commands() { return kCommands; }

// The size of a field of a known command's request or success answer, for
// the sizes the library and the tools compile in.
constexpr std::size_t request_field_size(uint8_t code, std::string_view name) {
    return layout_size(find_command(code)->request_layout, name);
}

constexpr std::size_t answer_field_size(uint8_t code, std::string_view name) {
    return layout_size(find_command(code)->answer_layout, name);
}

// A block read answers one block, a block write carries one.
static_assert(answer_field_size(code::kReadBlock, "data") == kBlockSize);
static_assert(request_field_size(code::kWriteBlock, "data") == kBlockSize);

// Whether a request of `data_size` data bytes has the size the command
// gives it: exactly its size, or at least the fixed head of a variable one.
constexpr bool request_size_fits(const Command& command, std::size_t data_size) {
    if (command.request_size == kVariableSize) return data_size >= static_cast<std::size_t>(command.request_min);
    return data_size == static_cast<std::size_t>(command.request_size);
}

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

// ---- line speeds ------------------------------------------------------------

// The line speeds the set-line-speed request names, by its code byte.
struct LineSpeed {
    uint8_t code;
    int32_t bits_per_second;
};

inline constexpr LineSpeed kLineSpeeds[] = {{1, 9600}, {2, 19200}, {3, 38400}, {4, 115200}};

// The row of a code byte, or of a speed; null for one no row holds.
constexpr const LineSpeed* line_speed_of_code(uint8_t code) {
    for (const LineSpeed& s : kLineSpeeds)
        if (s.code == code) return &s;
    return nullptr;
}

constexpr const LineSpeed* line_speed_of(int32_t bits_per_second) {
    for (const LineSpeed& s : kLineSpeeds)
        if (s.bits_per_second == bits_per_second) return &s;
    return nullptr;
}

}  // namespace icrw::protocol
