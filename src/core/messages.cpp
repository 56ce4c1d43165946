// The message groups as data: rows per group, and the table from operation
// code to group. Several operation codes share one group.
#include "core/messages.h"

#include <array>

#include "core/message_texts.h"
#include "core/status.h"

namespace icrw {

namespace {

using namespace text;

// Fallback shared by most groups: the command failed in a way the group
// does not name (also the answer to the exchange's retry limits).
constexpr MessageRow kGeneric{-1, kCommandFailed, 24};

// A status has no meaning outside its group: 137 is a clock failure here but kMacError in the file
// and purse groups, so a row must be looked up through the group of the operation that produced
// the status.
constexpr MessageRow kOpenReaderRows[] = {
    {1, kReaderOpened, 0},
    {137, kClockFailed, 23},
};
constexpr MessageRow kCloseReaderRows[] = {
    {1, kReaderClosed, 0},
};
// There is no row for 0 or 128 here, so both end in the group's fallback; 145 is the one failure
// this group names.
constexpr MessageRow kSelectAdfRows[] = {
    {1, kAdfSelected, 0},
    {145, kAdfFailed, 4},
};
// 131 and 132 carry other texts here than in the file groups (kNotMad and kWrongGbp, not
// kMadInvalid and kGpbInvalid), so these rows can't be merged with theirs.
constexpr MessageRow kOpenCardRows[] = {
    {0, kNoCard, 1},        {1, kCardOpened, 0},     {2, kManyCards, 17},
    {128, kCardOpenFailed, 5}, {129, kAuthFailed, 21}, {131, kNotMad, 18},
    {132, kWrongGbp, 18},   {133, kFileNotFound, 18},
};
// Two operation codes, OP_CLOSE_CARD and OP_CLOSE_PRO, are answered from these rows, so a change
// here shows in both.
constexpr MessageRow kCloseCardRows[] = {
    {0, kNoCard, 1},
    {1, kCardClosed, 0},
    {128, kCardCloseFailed, 6},
};
constexpr MessageRow kWriteFileRows[] = {
    {0, kNoCard, 1},           {1, kFileWritten, 0},     {128, kFileWriteFailed, 7},
    {129, kAuthFailed, 21},    {130, kLengthError, 25},  {131, kMadInvalid, 18},
    {132, kGpbInvalid, 20},    {137, kMacError, 19},
};
constexpr MessageRow kWriteKeyRows[] = {
    {0, kNoCard, 1},
    {1, kKeyWritten, 0},
    {128, kKeyWriteFailed, 8},
    {129, kAuthFailed, 21},
};
// Apart from the rows for 1 and 128 this matches kWriteFileRows; a status added for file access in
// general belongs in both tables.
constexpr MessageRow kReadFileRows[] = {
    {0, kNoCard, 1},          {1, kFileRead, 0},        {128, kFileReadFailed, 9},
    {129, kAuthFailed, 21},   {130, kLengthError, 25},  {131, kMadInvalid, 18},
    {132, kGpbInvalid, 20},   {137, kMacError, 19},
};
constexpr MessageRow kLoadKeyRows[] = {
    {1, kKeyLoaded, 0},
    {128, kKeyLoadFailed, 10},
};
// The line-speed change never reports a reader status byte: only exchange
// and trace codes reach its group, which has a fallback alone.
constexpr std::span<const MessageRow> kNoRows{};
constexpr MessageRow kReadBlockRows[] = {
    {0, kNoCard, 1},
    {1, kBlockRead, 0},
    {128, kBlockReadFailed, 12},
    {129, kAuthFailed, 21},
};
constexpr MessageRow kWriteBlockRows[] = {
    {0, kNoCard, 1},
    {1, kBlockWritten, 0},
    {128, kBlockWriteFailed, 13},
    {129, kAuthFailed, 21},
};
// A status such as 128 or 129 has no row here and gets the group's own fallback, kBalanceFailed
// with 1, not kGeneric.
constexpr MessageRow kBalanceRows[] = {
    {0, kNoCard, 1},
    {1, kBalanceRead, 0},
};
constexpr MessageRow kProDecrementRows[] = {
    {0, kNoCard, 1},
    {1, kDebited, 0},
};
// 110 is named here but not in kSamResetRows, where the same status falls back to kGeneric.
constexpr MessageRow kPassThroughRows[] = {
    {1, kOperationOk, 0},
    {110, kBadCommand, 1},
    {128, kOperationFailed, 16},
};
constexpr MessageRow kSamResetRows[] = {
    {1, kOperationOk, 0},
    {128, kOperationFailed, 16},
};
// Five operation codes share these rows, so the texts must suit checking, decrementing and
// restoring alike. 130 has no row, unlike in the debit and credit tables, and gives kGeneric.
constexpr MessageRow kPurseRows[] = {
    {0, kNoCard, 1},          {1, kOperationOk, 0},     {128, kCardReadFailed, 15},
    {129, kAuthFailed, 21},   {131, kMadInvalid, 18},   {132, kGpbInvalid, 20},
    {137, kMacError, 19},     {160, kPurseShort, 30},   {161, kPurseFailed, 33},
    {162, kPurseFormat, 31},
};
constexpr MessageRow kBeepRows[] = {
    {1, kSuccess, 0},
};
// Value change on a file (debit and credit): the success row, the empty
// field, and the file and purse failures the reader answers for a value file.
constexpr MessageRow kDecrementRows[] = {
    {0, kNoCard, 1},          {1, kDebited, 0},         {128, kDebitFailed, 1},
    {129, kAuthFailed, 21},   {130, kLengthError, 25},  {131, kMadInvalid, 18},
    {132, kGpbInvalid, 20},   {137, kMacError, 19},     {160, kPurseShort, 30},
    {161, kPurseFailed, 33},  {162, kPurseFormat, 31},
};
constexpr MessageRow kIncrementRows[] = {
    {0, kNoCard, 1},          {1, kCredited, 0},        {128, kCreditFailed, 1},
    {129, kAuthFailed, 21},   {130, kLengthError, 25},  {131, kMadInvalid, 18},
    {132, kGpbInvalid, 20},   {137, kMacError, 19},     {160, kPurseShort, 30},
    {161, kPurseFailed, 33},  {162, kPurseFormat, 31},
};

constexpr MessageGroup kOpenReader{kOpenReaderRows, kGeneric};
constexpr MessageGroup kCloseReader{kCloseReaderRows, kGeneric};
constexpr MessageGroup kSelectAdf{kSelectAdfRows, kGeneric};
constexpr MessageGroup kOpenCard{kOpenCardRows, kGeneric};
constexpr MessageGroup kCloseCard{kCloseCardRows, kGeneric};
constexpr MessageGroup kWriteFile{kWriteFileRows, kGeneric};
constexpr MessageGroup kWriteKey{kWriteKeyRows, kGeneric};
constexpr MessageGroup kReadFile{kReadFileRows, kGeneric};
constexpr MessageGroup kLoadKey{kLoadKeyRows, kGeneric};
// With no rows to search, message_row returns the fallback for whatever status it is given.
constexpr MessageGroup kChangeBaud{kNoRows, kGeneric};
constexpr MessageGroup kReadBlock{kReadBlockRows, kGeneric};
constexpr MessageGroup kWriteBlock{kWriteBlockRows, kGeneric};
constexpr MessageGroup kBalance{kBalanceRows, {-1, kBalanceFailed, 1}};
// The fallback repeats the text and number that kDecrementRows keeps for 128, so here every status
// other than 0 and 1 reads as a failed debit.
constexpr MessageGroup kProDecrement{kProDecrementRows, {-1, kDebitFailed, 1}};
constexpr MessageGroup kDecrement{kDecrementRows, kGeneric};
constexpr MessageGroup kIncrement{kIncrementRows, kGeneric};
constexpr MessageGroup kPassThrough{kPassThroughRows, kGeneric};
constexpr MessageGroup kSamReset{kSamResetRows, kGeneric};
constexpr MessageGroup kPurse{kPurseRows, kGeneric};
constexpr MessageGroup kBeep{kBeepRows, {-1, kFailure, 1}};

// Operation code -> group; codes 12..14, 19..25 and 34 have none.
constexpr std::array<const MessageGroup*, 37> kGroupByOperation = [] {
    // The braces set every entry to null, and an operation code without an assignment below stays
    // null without any diagnostic. The table is built at compile time, so an index past 36 stops
    // the build; a higher code needs a larger array size here and in the declaration above.
    std::array<const MessageGroup*, 37> table{};
    table[OP_OPEN_READER] = &kOpenReader;
    table[OP_CLOSE_READER] = &kCloseReader;
    table[OP_SELECT_ADF] = &kSelectAdf;
    table[OP_OPEN_CARD] = &kOpenCard;
    table[OP_CLOSE_CARD] = &kCloseCard;
    table[OP_WRITE_FILE] = &kWriteFile;
    table[OP_WRITE_KEY] = &kWriteKey;
    table[OP_READ_FILE] = &kReadFile;
    table[OP_LOAD_KEY] = &kLoadKey;
    table[OP_CHANGE_BAUD] = &kChangeBaud;
    table[OP_READ_BLOCK] = &kReadBlock;
    table[OP_WRITE_BLOCK] = &kWriteBlock;
    table[OP_GET_BALANCE] = &kBalance;
    table[OP_PRO_DECREMENT] = &kProDecrement;
    table[OP_DECREMENT] = &kDecrement;
    table[OP_INCREMENT] = &kIncrement;
    table[OP_PRO_COMMAND] = &kPassThrough;
    table[OP_CLOSE_PRO] = &kCloseCard;
    table[OP_SAM_COMMAND] = &kPassThrough;
    table[OP_SAM_RESET] = &kSamReset;
    table[OP_CHECK_PURSE] = &kPurse;
    table[OP_CHECK_PURSE_FILE] = &kPurse;
    table[OP_DECREMENT_PURSE] = &kPurse;
    table[OP_DECREMENT_PURSE_FILE] = &kPurse;
    table[OP_RESTORE_PURSE_FILE] = &kPurse;
    table[OP_BEEP] = &kBeep;
    return table;
}();

}  // namespace

// Gives null both for a code outside 0..36 and for one inside it without a group, so a caller must
// test the result before passing it to message_row. The groups are static, so the pointer stays
// valid.
const MessageGroup* message_group(int32_t operation_code) {
    // The sign is tested before the cast to size_t, which would turn -1 into a huge index.
    if (operation_code < 0 || operation_code >= static_cast<int32_t>(kGroupByOperation.size()))
        return nullptr;
    return kGroupByOperation[static_cast<std::size_t>(operation_code)];
}

// The first row with an equal status wins, so a status should appear once per table. In kOpenCard,
// 129 gives {129, kAuthFailed, 21}, while 145 matches nothing and gives {-1, kCommandFailed, 24}.
// The reference points into the group and must not outlive it.
const MessageRow& message_row(const MessageGroup& group, int32_t status) {
    for (const MessageRow& row : group.rows)
        if (row.status == status) return row;
    // The fallback's own -1 is never compared; a status of -1 arrives here because no table has a
    // row for it. A caller can't read the original status back from this row.
    return group.fallback;
}

}  // namespace icrw
