// The message groups as data: rows per group, and the table from operation
// code to group. Several operation codes share one group.
#include "core/messages.h"

#include <array>

#include "core/message_texts.h"
#include "core/status.h"
#include "icrw/icrw_ext.h"

namespace icrw {

namespace {

using namespace text;

// Fallback shared by most groups: the command failed in a way the group
// does not name (also the answer to the exchange's retry limits).
constexpr MessageRow kGeneric{-1, kCommandFailed, ICRW_E_COMMAND};

constexpr MessageRow kOpenReaderRows[] = {
    {ICRW_READER_OK, kReaderOpened, ICRW_E_SUCCESS},
    {ICRW_READER_MAC_ERROR, kClockFailed, ICRW_E_CLOCK},
};
constexpr MessageRow kCloseReaderRows[] = {
    {ICRW_READER_OK, kReaderClosed, ICRW_E_SUCCESS},
};
constexpr MessageRow kSelectAdfRows[] = {
    {ICRW_READER_OK, kAdfSelected, ICRW_E_SUCCESS},
    {ICRW_READER_SELECT_FAILED, kAdfFailed, ICRW_E_SELECT_ADF},
};
constexpr MessageRow kOpenCardRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kCardOpened, ICRW_E_SUCCESS},
    {ICRW_READER_SEVERAL_CARDS, kManyCards, ICRW_E_SEVERAL_CARDS},
    {ICRW_READER_FAILED, kCardOpenFailed, ICRW_E_OPEN_CARD},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
    {ICRW_READER_DIRECTORY_INVALID, kNotMad, ICRW_E_DIRECTORY},
    {ICRW_READER_GPB_INVALID, kWrongGbp, ICRW_E_DIRECTORY},
    {ICRW_READER_NOT_FOUND, kFileNotFound, ICRW_E_DIRECTORY},
};
constexpr MessageRow kCloseCardRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kCardClosed, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kCardCloseFailed, ICRW_E_CLOSE_CARD},
};
constexpr MessageRow kWriteFileRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kFileWritten, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kFileWriteFailed, ICRW_E_WRITE_FILE},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
    {ICRW_READER_LENGTH_ERROR, kLengthError, ICRW_E_LENGTH},
    {ICRW_READER_DIRECTORY_INVALID, kMadInvalid, ICRW_E_DIRECTORY},
    {ICRW_READER_GPB_INVALID, kGpbInvalid, ICRW_E_GPB},
    {ICRW_READER_MAC_ERROR, kMacError, ICRW_E_MAC},
};
constexpr MessageRow kWriteKeyRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kKeyWritten, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kKeyWriteFailed, ICRW_E_WRITE_KEY},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
};
constexpr MessageRow kReadFileRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kFileRead, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kFileReadFailed, ICRW_E_READ_FILE},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
    {ICRW_READER_LENGTH_ERROR, kLengthError, ICRW_E_LENGTH},
    {ICRW_READER_DIRECTORY_INVALID, kMadInvalid, ICRW_E_DIRECTORY},
    {ICRW_READER_GPB_INVALID, kGpbInvalid, ICRW_E_GPB},
    {ICRW_READER_MAC_ERROR, kMacError, ICRW_E_MAC},
};
constexpr MessageRow kLoadKeyRows[] = {
    {ICRW_READER_OK, kKeyLoaded, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kKeyLoadFailed, ICRW_E_LOAD_KEY},
};
// The line-speed change never reports a reader status byte: only exchange
// and trace codes reach its group, which has a fallback alone.
constexpr std::span<const MessageRow> kNoRows{};
constexpr MessageRow kReadBlockRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kBlockRead, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kBlockReadFailed, ICRW_E_READ_BLOCK},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
};
constexpr MessageRow kWriteBlockRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kBlockWritten, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kBlockWriteFailed, ICRW_E_WRITE_BLOCK},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
};
constexpr MessageRow kBalanceRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kBalanceRead, ICRW_E_SUCCESS},
};
constexpr MessageRow kProDecrementRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kDebited, ICRW_E_SUCCESS},
};
constexpr MessageRow kPassThroughRows[] = {
    {ICRW_READER_OK, kOperationOk, ICRW_E_SUCCESS},
    {ICRW_READER_COMMAND_ERROR, kBadCommand, ICRW_E_FAILED},
    {ICRW_READER_FAILED, kOperationFailed, ICRW_E_OPERATION},
};
constexpr MessageRow kSamResetRows[] = {
    {ICRW_READER_OK, kOperationOk, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kOperationFailed, ICRW_E_OPERATION},
};
constexpr MessageRow kPurseRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kOperationOk, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kCardReadFailed, ICRW_E_READ_CARD},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
    {ICRW_READER_DIRECTORY_INVALID, kMadInvalid, ICRW_E_DIRECTORY},
    {ICRW_READER_GPB_INVALID, kGpbInvalid, ICRW_E_GPB},
    {ICRW_READER_MAC_ERROR, kMacError, ICRW_E_MAC},
    {ICRW_READER_PURSE_SHORT, kPurseShort, ICRW_E_PURSE_SHORT},
    {ICRW_READER_PURSE_FAILED, kPurseFailed, ICRW_E_PURSE},
    {ICRW_READER_PURSE_FORMAT, kPurseFormat, ICRW_E_PURSE_FORMAT},
};
constexpr MessageRow kBeepRows[] = {
    {ICRW_READER_OK, kSuccess, ICRW_E_SUCCESS},
};
// Value change on a file (debit and credit): the success row, the empty
// field, and the file and purse failures the reader answers for a value file.
constexpr MessageRow kDecrementRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kDebited, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kDebitFailed, ICRW_E_FAILED},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
    {ICRW_READER_LENGTH_ERROR, kLengthError, ICRW_E_LENGTH},
    {ICRW_READER_DIRECTORY_INVALID, kMadInvalid, ICRW_E_DIRECTORY},
    {ICRW_READER_GPB_INVALID, kGpbInvalid, ICRW_E_GPB},
    {ICRW_READER_MAC_ERROR, kMacError, ICRW_E_MAC},
    {ICRW_READER_PURSE_SHORT, kPurseShort, ICRW_E_PURSE_SHORT},
    {ICRW_READER_PURSE_FAILED, kPurseFailed, ICRW_E_PURSE},
    {ICRW_READER_PURSE_FORMAT, kPurseFormat, ICRW_E_PURSE_FORMAT},
};
constexpr MessageRow kIncrementRows[] = {
    {ICRW_READER_NO_CARD, kNoCard, ICRW_E_FAILED},
    {ICRW_READER_OK, kCredited, ICRW_E_SUCCESS},
    {ICRW_READER_FAILED, kCreditFailed, ICRW_E_FAILED},
    {ICRW_READER_AUTH_FAILED, kAuthFailed, ICRW_E_AUTHENTICATION},
    {ICRW_READER_LENGTH_ERROR, kLengthError, ICRW_E_LENGTH},
    {ICRW_READER_DIRECTORY_INVALID, kMadInvalid, ICRW_E_DIRECTORY},
    {ICRW_READER_GPB_INVALID, kGpbInvalid, ICRW_E_GPB},
    {ICRW_READER_MAC_ERROR, kMacError, ICRW_E_MAC},
    {ICRW_READER_PURSE_SHORT, kPurseShort, ICRW_E_PURSE_SHORT},
    {ICRW_READER_PURSE_FAILED, kPurseFailed, ICRW_E_PURSE},
    {ICRW_READER_PURSE_FORMAT, kPurseFormat, ICRW_E_PURSE_FORMAT},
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
constexpr MessageGroup kChangeBaud{kNoRows, kGeneric};
constexpr MessageGroup kReadBlock{kReadBlockRows, kGeneric};
constexpr MessageGroup kWriteBlock{kWriteBlockRows, kGeneric};
constexpr MessageGroup kBalance{kBalanceRows, {-1, kBalanceFailed, ICRW_E_FAILED}};
constexpr MessageGroup kProDecrement{kProDecrementRows, {-1, kDebitFailed, ICRW_E_FAILED}};
constexpr MessageGroup kDecrement{kDecrementRows, kGeneric};
constexpr MessageGroup kIncrement{kIncrementRows, kGeneric};
constexpr MessageGroup kPassThrough{kPassThroughRows, kGeneric};
constexpr MessageGroup kSamReset{kSamResetRows, kGeneric};
constexpr MessageGroup kPurse{kPurseRows, kGeneric};
constexpr MessageGroup kBeep{kBeepRows, {-1, kFailure, ICRW_E_FAILED}};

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
