// Message groups: per-operation answers of the error query.
//
// The library's own codes with fixed messages are answered by the outer
// level (report.cpp); every other status, the reader's status bytes above
// all, is looked up here in the group that the current operation code
// selects. The group decides what counts as success: in each group the
// reader status byte 1 is the row with error number 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace icrw {

struct MessageRow {
    int32_t status;
    const char* text;  // GBK
    int32_t error_number;
};

struct MessageGroup {
    std::span<const MessageRow> rows;
    MessageRow fallback;  // answers every status the rows do not list
};

// The group of an operation code, or null when the code has none.
const MessageGroup* message_group(int32_t operation_code);

// Row of `group` for `status`: a listed row, else the fallback row.
const MessageRow& message_row(const MessageGroup& group, int32_t status);

}  // namespace icrw
