// The command catalogue (see catalogue.h): the checks that hold every row's
// sizes to its layouts at compile time, the status names, and the lookups
// that choose a row's layouts by the request's block byte.
#include "protocol/catalogue.h"

#include <iterator>

namespace icrw::protocol {

namespace {

// A fixed request's layout covers exactly its size; a variable one's fixed
// fields cover at least its head. A trailer layout is as long as the plain
// one, and secret fields fit the ranges kept for them.
constexpr bool sizes_match(const Command& c) {
    const std::string_view request = c.request_layout;
    if (c.request_size == kVariableSize) {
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
static_assert(layout_size(find_command(code::kLoadKey)->request_layout, "key") == kKeySize,
              "a loaded key is a trailer's key");

// The block number follows the key mode in the block commands.
constexpr std::size_t kBlockByte = 1;

bool addresses_trailer(std::span<const uint8_t> request_data) {
    return request_data.size() > kBlockByte && is_trailer_block(request_data[kBlockByte]);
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
    {code::kOpenCard, status::kGpbInvalid, "bad-gpb"},
    {code::kOpenCardX, status::kGpbInvalid, "bad-gpb"},
};

}  // namespace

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
