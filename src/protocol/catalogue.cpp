// The command catalogue (see catalogue.h): the table, and the lookups over
// it. The checks at the end of the table hold every row's sizes to its
// layouts at compile time.
#include "protocol/catalogue.h"

#include <iterator>

namespace icrw::protocol {

namespace {

constexpr int V = kVariableSize;
// The layout of a sector trailer's 16 bytes: key A, three access bytes,
// the general purpose byte, key B.
#define ICRW_TRAILER "keyA:6! access:3 gpb keyB:6!"

// clang-format off
constexpr Command kCommands[] = {
    {code::kClockSet,            "clock-set",            "clock:7",                                       "",           7,  0},
    {code::kCloseReader,         "close-reader",         "",                                              "",           0,  0},
    {code::kLineSpeed,           "set-line-speed",       "code",                                          "",           1,  0},
    {code::kReaderInfo,          "reader-info",          "",                                              "info:6",     0,  0},
    {code::kBeep,                "beep",                 "count duration:2",                              "",           3,  0},
    {code::kOpenCard,            "open-card",            "request:2",                                     "serial:5",   2,  0},
    {code::kOpenCardX,           "open-card-x",          "selector request:3",                            "serial:5",   4,  0},
    {code::kCloseCard,           "close-card",           "",                                              "",           0,  0},
    {code::kLoadKey,             "load-key",             "mode number key:6!",                            "",           8,  0},
    {code::kReadBlock,           "read-block",           "mode block",                                    "data:16",    2,  0,
                                                         nullptr,                                         ICRW_TRAILER},
    {code::kWriteBlock,          "write-block",          "mode block data:16",                            "",           18, 0,
                                                         "mode block " ICRW_TRAILER,                      nullptr},
    {code::kSelectApplication,   "select-application",   "application:2",                                 "",           V,  0},
    {code::kWriteFile,           "write-file",           "application:2 file block byte count data:*",    "",           V,  6},
    {code::kWriteFileX,          "write-file-x",         "application:2 file:2 block byte count data:*",  "",           V,  7},
    {code::kReadFile,            "read-file",            "application:2 file block blocks",               "data:*",     5,  0},
    {code::kReadFileX,           "read-file-x",          "application:2 file:2 block blocks",             "data:*",     6,  0},
    {code::kDecrement,           "decrement",            "application:2 file amount:4",                   "value:4",    7,  0},
    {code::kIncrement,           "increment",            "application:2 file amount:4",                   "value:4",    7,  0},
    {code::kDecrementPurse,      "decrement-purse",      "mode sector zero amount:4",                     "value:4",    7,  0},
    {code::kDecrementPurseFile,  "decrement-purse-file", "application:2 file amount:4",                   "value:4",    7,  0},
    {code::kCheckPurse,          "check-purse",          "mode sector zero option",                       "value:4",    4,  0},
    {code::kCheckPurseFile,      "check-purse-file",     "application:2 file option",                     "value:4",    4,  0},
    {code::kRestorePurse,        "restore-purse",        "mode sector zero option",                       "",           4,  0},
    {code::kRestorePurseFile,    "restore-purse-file",   "application:2 file option",                     "",           4,  0},
    {code::kProDecrement,        "pro-decrement",        "application:2 amount:4 data:7",                 "balance:4",  13, 0},
    {code::kProBalance,          "pro-balance",          "application:2",                                 "balance:4",  2,  0},
    {code::kProApdu,             "pro-apdu",             "apdu:*",                                        "response:*", V,  0},
    {code::kClosePro,            "close-pro",            "",                                              "",           0,  0},
    {code::kSamApdu,             "sam-apdu",             "apdu:*",                                        "response:*", V,  0},
    {code::kSamReset,            "sam-reset",            "",                                              "atr:*",      0,  0},
    {code::kRepeatRequest,       "repeat-request",       "",                                              "",           0,  0},
};
// clang-format on
#undef ICRW_TRAILER

// A fixed request's layout covers exactly its size; a variable one's fixed
// fields cover at least its head. A trailer layout is as long as the plain
// one, and secret fields fit the ranges kept for them.
constexpr bool sizes_match(const Command& c) {
    const std::string_view request = c.request_layout;
    if (c.request_size == V) {
        if (layout_fixed_size(request) < static_cast<std::size_t>(c.request_min)) return false;
    } else if (layout_is_variable(request) || layout_fixed_size(request) != static_cast<std::size_t>(c.request_size)) {
        return false;
    }
    if (c.trailer_request_layout != nullptr && layout_fixed_size(c.trailer_request_layout) != layout_fixed_size(request))
        return false;
    if (c.trailer_answer_layout != nullptr &&
        layout_fixed_size(c.trailer_answer_layout) != layout_fixed_size(c.answer_layout))
        return false;
    return true;
}

constexpr bool codes_unique() {
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        for (std::size_t j = i + 1; j < std::size(kCommands); ++j)
            if (kCommands[i].code == kCommands[j].code) return false;
    return true;
}

constexpr bool all_rows_consistent() {
    for (const Command& c : kCommands)
        if (!sizes_match(c)) return false;
    return codes_unique();
}
static_assert(all_rows_consistent(), "a command's sizes disagree with its layouts, or a command byte repeats");
static_assert(layout_secrets("mode number key:6!").ranges[0].offset == 2, "the key of a load-key request");

constexpr std::size_t kBlockByte = 1;
constexpr uint8_t kBlocksPerSector = 4;

bool addresses_trailer(std::span<const uint8_t> request_data) {
    return request_data.size() > kBlockByte && request_data[kBlockByte] % kBlocksPerSector == kBlocksPerSector - 1;
}

struct StatusRow {
    uint8_t status;
    const char* name;
};

constexpr StatusRow kStatuses[] = {
    {status::kNoCard, "no-card"},
    {status::kOk, "ok"},
    {status::kSeveralCards, "several-cards"},
    {status::kCommandError, "command-error"},
    {status::kFailed, "failed"},
    {status::kAuthFailed, "auth-failed"},
    {status::kLengthError, "bad-length"},
    {status::kDirectoryInvalid, "mad-invalid"},
    {status::kGpbInvalid, "gpb-invalid"},
    {status::kNotFound, "file-not-found"},
    {status::kMacError, "mac-error"},
    {status::kSelectFailed, "select-failed"},
    {status::kPurseShort, "purse-insufficient"},
    {status::kPurseFailed, "purse-failed"},
    {status::kPurseFormat, "purse-format"},
    {status::kResend, "resend-request"},
};

// Where a command gives a status byte a meaning of its own.
struct StatusOverride {
    uint8_t command;
    uint8_t status;
    const char* name;
};

constexpr StatusOverride kStatusOverrides[] = {
    {code::kClockSet, status::kMacError, "clock-set-failed"},
    {code::kOpenCard, status::kDirectoryInvalid, "not-mad"},
    {code::kOpenCardX, status::kDirectoryInvalid, "not-mad"},
    {code::kOpenCard, status::kGpbInvalid, "bad-gbp"},
    {code::kOpenCardX, status::kGpbInvalid, "bad-gbp"},
};

}  // namespace

const Command* find_command(uint8_t code) {
    for (const Command& c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

std::span<const Command> commands() { return kCommands; }

std::string_view request_layout(const Command& command, std::span<const uint8_t> request_data) {
    if (command.trailer_request_layout != nullptr && addresses_trailer(request_data))
        return command.trailer_request_layout;
    return command.request_layout;
}

std::string_view answer_layout(const Command& command, std::span<const uint8_t> request_data) {
    if (command.trailer_answer_layout != nullptr && addresses_trailer(request_data))
        return command.trailer_answer_layout;
    return command.answer_layout;
}

Secrets secrets_of(uint8_t code, std::span<const uint8_t> request_data) {
    const Command* command = find_command(code);
    if (command == nullptr) return {};
    return {layout_secrets(request_layout(*command, request_data)),
            layout_secrets(answer_layout(*command, request_data))};
}

const char* status_name(uint8_t command, uint8_t status) {
    for (const StatusOverride& row : kStatusOverrides)
        if (row.command == command && row.status == status) return row.name;
    for (const StatusRow& row : kStatuses)
        if (row.status == status) return row.name;
    return nullptr;
}

}  // namespace icrw::protocol
