// The command catalogue of the reader protocol, read backwards.
//
// One row per command byte: its name, the data length of its layout and a
// function that names the fields. Answers are described by their status
// byte (with a few names that depend on the command, as the library's own
// message groups do) and by the fields the answered command's data carries.
// Data whose length does not fit the layout is shown as plain bytes.
#include "frame_catalogue.h"

#include <array>
#include <cstdio>

namespace icrw::tool {

namespace {

// Turns the command and status bytes of a trace, with their data, into names and lists of fields.
// A request is looked up with find_command, its size is tested by fits, and only then does the
// describer of its row run; the describers index bytes without testing the size, so they depend on
// the lengths in the table. An answer gets its name from status_name and its fields from
// describe_answer_data, which also takes the request, because the layout of a block depends on
// which block was asked for. The tables are constant, and results are collected in the info object
// passed along.
constexpr int kAnyLength = -1;
constexpr int kBlockSize = 16;
constexpr std::size_t kBlocksPerSector = 4;
constexpr std::size_t kKeySize = 6;
constexpr std::size_t kAccessBitsSize = 4;
constexpr int kAmountSize = 4;
constexpr int kSerialSize = 5;
constexpr int kReaderInfoSize = 6;
constexpr std::size_t kStatusWordSize = 2;

std::string decimal(long long value) { return std::to_string(value); }

std::string hex_byte(uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// An empty span counts as all zero.
bool all_zero(ByteSpan bytes) {
    for (uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

int32_t little_endian(ByteSpan four) {
    // Each byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by
    // 24 as an int would reach the sign bit. The bytes 10 27 00 00 give 0x2710, which is 10000; FF
    // FF FF FF gives -1.
    const uint32_t v = uint32_t{four[0]} | uint32_t{four[1]} << 8 | uint32_t{four[2]} << 16 |
                       uint32_t{four[3]} << 24;
    return static_cast<int32_t>(v);
}

int32_t big_endian(ByteSpan four) {
    // The same widening with the order reversed: 00 00 27 10 gives 10000.
    const uint32_t v = uint32_t{four[0]} << 24 | uint32_t{four[1]} << 16 |
                       uint32_t{four[2]} << 8 | uint32_t{four[3]};
    return static_cast<int32_t>(v);
}

// Amounts travel least significant byte first in the value commands and
// most significant first in the purse commands; the field names the order
// so that a reader of the trace can check the bytes against the value.
Field amount_field(const char* name, ByteSpan four, bool little) {
    const int32_t value = little ? little_endian(four) : big_endian(four);
    return {name, decimal(value) + " (" + hex_text(four) +
                      (little ? ", little-endian)" : ", big-endian)")};
}

// A mode other than 0 or 1 is kept visible as hex, so 0x02 becomes "mode 02".
Field key_mode_field(uint8_t mode) {
    if (mode == 0) return {"key", "A"};
    if (mode == 1) return {"key", "B"};
    return {"key", "mode " + hex_byte(mode)};
}

Field block_field(uint8_t block) {
    // Block 7 gives sector 7 / 4 = 1 and remainder 3, so the text is "7 (sector 1, trailer)";
    // block 4 gives "4 (sector 1)".
    std::string value = decimal(block) + " (sector " + decimal(block / kBlocksPerSector);
    if (block % kBlocksPerSector == kBlocksPerSector - 1) value += ", trailer";
    return {"block", value + ")"};
}

bool is_trailer(uint8_t block) { return block % kBlocksPerSector == kBlocksPerSector - 1; }

// A key written to the trace as zero bytes is one the library redacted.
Field key_field(const char* name, ByteSpan key, RequestInfo& info) {
    if (all_zero(key)) {
        // The flag is raised here and not lowered for a key that is shown, so one redacted key in
        // a trailer marks the whole request.
        info.key_redacted = true;
        return {name, "redacted"};
    }
    return {name, hex_text(key)};
}

// Both halves of the byte must be decimal digits: 0x59 passes, 0x5A does not.
bool is_bcd(uint8_t b) { return (b >> 4) < 10 && (b & 0x0F) < 10; }

// ---- request layouts ----------------------------------------------------

void describe_clock(ByteSpan d, RequestInfo& info) {
    // All bytes are tested before any is formatted, because %02X prints a BCD byte as its decimal
    // digits only if both halves are below 10. One bad byte turns the whole field into hex.
    for (uint8_t b : d) {
        if (!is_bcd(b)) {
            info.fields.push_back({"clock", hex_text(d) + " (not BCD)"});
            return;
        }
    }
    // The formatted text takes 19 characters and the closing zero, well within the 32.
    char text[32];
    std::snprintf(text, sizeof text, "%02X%02X-%02X-%02X %02X:%02X:%02X", d[0], d[1], d[2], d[3],
                  d[4], d[5], d[6]);
    info.fields.push_back({"clock", text});
}

void describe_line_speed(ByteSpan d, RequestInfo& info) {
    // The code is the index, so entry 0 is a null placeholder. The test below must keep it out,
    // since a std::string cannot be built from a null pointer: code 1 gives "9600", code 5 gives
    // "code 05".
    static constexpr std::array<const char*, 5> kSpeeds = {nullptr, "9600", "19200", "38400",
                                                           "115200"};
    if (d[0] >= 1 && d[0] < kSpeeds.size())
        info.fields.push_back({"speed", kSpeeds[d[0]]});
    else
        info.fields.push_back({"speed", "code " + hex_byte(d[0])});
}

void describe_beep(ByteSpan d, RequestInfo& info) {
    info.fields.push_back({"count", decimal(d[0])});
    // The high byte comes first: 01 F4 gives 256 + 244 = 500. The bytes are promoted to int before
    // the shift, so no bits are lost.
    info.fields.push_back({"duration", decimal(d[1] << 8 | d[2])});
}

void describe_open_card(ByteSpan d, RequestInfo& info) {
    // This pair keeps the name from the table and adds no field; 26 00 changes the name instead,
    // and other pairs are shown as a mode field.
    if (d[0] == 0x00 && d[1] == 0x11) return;
    if (d[0] == 0x26 && d[1] == 0x00) {
        info.name = "open-more-card";
        return;
    }
    info.fields.push_back({"mode", hex_text(d)});
}

void describe_open_card_x(ByteSpan d, RequestInfo& info) {
    info.fields.push_back({"selector", hex_byte(d[0])});
    // The three bytes after the selector are shown only when they differ from 11 15 00.
    if (!(d[1] == 0x11 && d[2] == 0x15 && d[3] == 0x00))
        info.fields.push_back({"mode", hex_text(d.subspan(1))});
}

void describe_read_block(ByteSpan d, RequestInfo& info) {
    info.fields.push_back(key_mode_field(d[0]));
    info.fields.push_back(block_field(d[1]));
}

// A write to a sector trailer is the library's writekey: key A, access bits
// and key B, the two keys redacted in the trace.
void describe_write_block(ByteSpan d, RequestInfo& info) {
    info.fields.push_back(key_mode_field(d[0]));
    info.fields.push_back(block_field(d[1]));
    // The row's length of 18 covers the two leading bytes and these 16.
    const ByteSpan block = d.subspan(2, kBlockSize);
    if (!is_trailer(d[1])) {
        info.fields.push_back({"data", hex_text(block)});
        return;
    }
    info.name = "write-trailer";
    info.fields.push_back(key_field("key-a", block.subspan(0, kKeySize), info));
    info.fields.push_back({"access", hex_text(block.subspan(kKeySize, kAccessBitsSize))});
    // What is left after 6 key bytes and 4 access bytes is the second key: 16 - 10 = 6 bytes.
    info.fields.push_back(key_field("key-b", block.subspan(kKeySize + kAccessBitsSize), info));
}

void describe_load_key(ByteSpan d, RequestInfo& info) {
    info.fields.push_back(key_mode_field(d[0]));
    info.fields.push_back({"key-number", decimal(d[1])});
    info.fields.push_back(key_field("key-bytes", d.subspan(2, kKeySize), info));
}

void describe_select(ByteSpan d, RequestInfo& info) {
    // Without data the name stays "select-directory", as in the table; with data it becomes
    // "select-application".
    if (d.empty()) return;
    info.name = "select-application";
    info.fields.push_back({"app", hex_text(d)});
}

// File commands: application identifier (2 bytes), file identifier (1, or
// 2 in the extended commands), then the command's own fields.
template <std::size_t FileIdSize>
std::size_t describe_file_ids(ByteSpan d, RequestInfo& info) {
    info.fields.push_back({"app", hex_text(d.subspan(0, 2))});
    info.fields.push_back({"file", hex_text(d.subspan(2, FileIdSize))});
    return 2 + FileIdSize;
}

template <std::size_t FileIdSize>
void describe_write_file(ByteSpan d, RequestInfo& info) {
    const std::size_t at = describe_file_ids<FileIdSize>(d, info);
    // The first byte counts blocks of 16 and the second adds single bytes: 2 and 5 give 2 * 16 + 5
    // = 37.
    const std::size_t offset = d[at] * kBlockSize + d[at + 1];
    // The head ends at byte 6, or 7 with the longer file identifier, which is the min_length of
    // the two rows. A request of just that size gives an empty data field.
    const ByteSpan data = d.subspan(at + 3);
    info.fields.push_back({"offset", decimal(static_cast<long long>(offset))});
    info.fields.push_back({"count", decimal(d[at + 2])});
    // The count sent is shown as it stands, and a difference adds the real number of bytes: a
    // count of 16 followed by 12 bytes gives count-mismatch 12.
    if (d[at + 2] != data.size())
        info.fields.push_back({"count-mismatch", decimal(static_cast<long long>(data.size()))});
    info.fields.push_back({"data", hex_text(data)});
}

template <std::size_t FileIdSize>
void describe_read_file(ByteSpan d, RequestInfo& info) {
    const std::size_t at = describe_file_ids<FileIdSize>(d, info);
    info.fields.push_back({"first-block", decimal(d[at])});
    info.fields.push_back({"blocks", decimal(d[at + 1])});
}

void describe_value_change(ByteSpan d, RequestInfo& info) {
    const std::size_t at = describe_file_ids<1>(d, info);
    info.fields.push_back(amount_field("amount", d.subspan(at, kAmountSize), true));
}

// The 13 bytes are 2 of application, 4 of amount and the remaining 7 shown as card-data.
void describe_pro_decrement(ByteSpan d, RequestInfo& info) {
    info.fields.push_back({"app", hex_text(d.subspan(0, 2))});
    info.fields.push_back(amount_field("amount", d.subspan(2, kAmountSize), true));
    info.fields.push_back({"card-data", hex_text(d.subspan(2 + kAmountSize))});
}

void describe_app(ByteSpan d, RequestInfo& info) { info.fields.push_back({"app", hex_text(d)}); }

// Laid out like describe_value_change, but the amount is read most significant byte first.
void describe_purse_file_debit(ByteSpan d, RequestInfo& info) {
    const std::size_t at = describe_file_ids<1>(d, info);
    info.fields.push_back(amount_field("amount", d.subspan(at, kAmountSize), false));
}

// Describes the three-byte head that the debit and option layouts share; their own bytes start at
// index 3. The third byte is shown only when it is not zero.
void describe_purse_sector(ByteSpan d, RequestInfo& info) {
    info.fields.push_back(key_mode_field(d[0]));
    info.fields.push_back({"sector", decimal(d[1])});
    if (d[2] != 0) info.fields.push_back({"reserved", hex_byte(d[2])});
}

void describe_purse_sector_debit(ByteSpan d, RequestInfo& info) {
    describe_purse_sector(d, info);
    info.fields.push_back(amount_field("amount", d.subspan(3, kAmountSize), false));
}

void describe_purse_sector_option(ByteSpan d, RequestInfo& info) {
    describe_purse_sector(d, info);
    info.fields.push_back({"option", decimal(d[3])});
}

void describe_purse_file_option(ByteSpan d, RequestInfo& info) {
    const std::size_t at = describe_file_ids<1>(d, info);
    info.fields.push_back({"option", decimal(d[at])});
}

void describe_apdu(ByteSpan d, RequestInfo& info) { info.fields.push_back({"apdu", hex_text(d)}); }

struct CommandRow {
    uint8_t command;
    const char* name;
    int length;       // data bytes of the layout, kAnyLength for a variable tail
    int min_length;   // for variable layouts: the fixed head
    // Null for a command without data. Otherwise it is called only after fits has accepted the
    // size, so it may index up to the length its row states.
    void (*describe)(ByteSpan, RequestInfo&);
};

// The search stops at the first match, so a command byte needs a single row. A new row must state
// a length, or a min_length for a variable layout, that covers the bytes its describer indexes.
constexpr CommandRow kCommands[] = {
    {0x35, "clock-set", 7, 0, describe_clock},
    {0x36, "close-reader", 0, 0, nullptr},
    {0xC1, "set-line-speed", 1, 0, describe_line_speed},
    {0x3E, "reader-info", 0, 0, nullptr},
    {0xB0, "beep", 3, 0, describe_beep},
    {0x31, "open-card", 2, 0, describe_open_card},
    {0xF1, "open-card-x", 4, 0, describe_open_card_x},
    {0x38, "close-card", 0, 0, nullptr},
    {0x32, "read-block", 2, 0, describe_read_block},
    {0x33, "write-block", 18, 0, describe_write_block},
    {0x34, "load-key", 8, 0, describe_load_key},
    {0x37, "select-directory", kAnyLength, 0, describe_select},
    {0x39, "write-file", kAnyLength, 6, describe_write_file<1>},
    {0xF9, "write-file-x", kAnyLength, 7, describe_write_file<2>},
    {0x3B, "read-file", 5, 0, describe_read_file<1>},
    {0xFB, "read-file-x", 6, 0, describe_read_file<2>},
    {0x3D, "decrement", 7, 0, describe_value_change},
    {0x3C, "increment", 7, 0, describe_value_change},
    {0x5D, "pro-decrement", 13, 0, describe_pro_decrement},
    {0x5E, "pro-balance", 2, 0, describe_app},
    {0x52, "decrement-purse-file", 7, 0, describe_purse_file_debit},
    {0x51, "decrement-purse", 7, 0, describe_purse_sector_debit},
    {0x54, "check-purse-file", 4, 0, describe_purse_file_option},
    {0x53, "check-purse", 4, 0, describe_purse_sector_option},
    {0x56, "restore-purse-file", 4, 0, describe_purse_file_option},
    {0x55, "restore-purse", 4, 0, describe_purse_sector_option},
    {0x88, "pro-apdu", kAnyLength, 0, describe_apdu},
    {0x98, "sam-apdu", kAnyLength, 0, describe_apdu},
    {0x99, "sam-reset", 0, 0, nullptr},
    {0x58, "close-pro", 0, 0, nullptr},
    {kRepeatCommand, "repeat-request", 0, 0, nullptr},
};

// Returns a pointer into the constant table, which the caller must not free, or null for a byte
// without a row.
const CommandRow* find_command(uint8_t command) {
    for (const CommandRow& row : kCommands)
        if (row.command == command) return &row;
    return nullptr;
}

bool fits(const CommandRow& row, std::size_t size) {
    // The variable case is tested first, because kAnyLength is -1 and would become a huge number
    // when cast to size_t.
    if (row.length == kAnyLength) return size >= static_cast<std::size_t>(row.min_length);
    return size == static_cast<std::size_t>(row.length);
}

// ---- answers ------------------------------------------------------------

struct StatusRow {
    uint8_t status;
    const char* name;
};

constexpr StatusRow kStatuses[] = {
    {0x00, "no-card"},          {0x01, "ok"},
    {0x02, "several-cards"},    {0x6E, "command-error"},
    {0x80, "failed"},           {0x81, "auth-failed"},
    {0x82, "bad-length"},       {0x83, "mad-invalid"},
    {0x84, "gpb-invalid"},      {0x85, "file-not-found"},
    {0x89, "mac-error"},        {0x91, "select-failed"},
    {0xA0, "purse-insufficient"}, {0xA1, "purse-failed"},
    {0xA2, "purse-format"},     {kResendStatus, "resend-request"},
};

// Where a command gives a status byte a meaning of its own.
struct StatusOverride {
    uint8_t command;
    uint8_t status;
    const char* name;
};

constexpr StatusOverride kStatusOverrides[] = {
    {0x35, 0x89, "clock-set-failed"},
    {0x31, 0x83, "not-mad"}, {0xF1, 0x83, "not-mad"},
    {0x31, 0x84, "bad-gbp"}, {0xF1, 0x84, "bad-gbp"},
};

std::string status_name(uint8_t command, uint8_t status) {
    // The overrides must be searched before the common names, or they would be hidden: 0x89 is
    // "clock-set-failed" after command 0x35 and "mac-error" after the others.
    for (const StatusOverride& row : kStatusOverrides)
        if (row.command == command && row.status == status) return row.name;
    for (const StatusRow& row : kStatuses)
        if (row.status == status) return row.name;
    return "status " + hex_byte(status);
}

void answer_serial(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back({"serial", hex_text(d)});
}

// A trailer block reads back as key A, access bits and key B.
void answer_block(ByteSpan request, ByteSpan d, AnswerInfo& info) {
    // The request has not passed through fits on this path, so its size is tested before
    // request[1] is read. If it is not two bytes long, the block number is unknown and the answer
    // is shown as plain data.
    if (request.size() != 2 || !is_trailer(request[1])) {
        info.fields.push_back({"data", hex_text(d)});
        return;
    }
    info.fields.push_back({"key-a", hex_text(d.subspan(0, kKeySize))});
    info.fields.push_back({"access", hex_text(d.subspan(kKeySize, kAccessBitsSize))});
    info.fields.push_back({"key-b", hex_text(d.subspan(kKeySize + kAccessBitsSize))});
}

void answer_info(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back({"info", hex_text(d)});
}

// Four-byte results of the value and purse commands, least significant first.
void answer_value(ByteSpan, ByteSpan d, AnswerInfo& info) {
    // Commands 0x51 and 0x52 send their amount most significant byte first, yet their answers are
    // read here in the opposite order.
    info.fields.push_back(amount_field("value", d, true));
}

void answer_balance(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back(amount_field("balance", d, true));
}

// An APDU response ends in its status word.
void answer_apdu(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back({"response", hex_text(d)});
    // The test keeps the subtraction from wrapping below zero for a one-byte answer, which then
    // gets no sw field. The response field above still includes the status word.
    if (d.size() >= kStatusWordSize)
        info.fields.push_back({"sw", hex_text(d.subspan(d.size() - kStatusWordSize))});
}

void answer_reset(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back({"atr", hex_text(d)});
}

struct AnswerRow {
    uint8_t command;
    int length;       // data bytes the layout needs, kAnyLength for any
    // The request is passed to each function, but only answer_block looks at it.
    void (*describe)(ByteSpan request, ByteSpan data, AnswerInfo&);
};

// A command without a row here, such as read-file (0x3B), has its answer shown as plain data.
constexpr AnswerRow kAnswers[] = {
    {0x31, kSerialSize, answer_serial},   {0xF1, kSerialSize, answer_serial},
    {0x32, kBlockSize, answer_block},     {0x3E, kReaderInfoSize, answer_info},
    {0x3C, kAmountSize, answer_value},    {0x3D, kAmountSize, answer_value},
    {0x5D, kAmountSize, answer_value},    {0x51, kAmountSize, answer_value},
    {0x52, kAmountSize, answer_value},    {0x53, kAmountSize, answer_value},
    {0x54, kAmountSize, answer_value},    {0x5E, kAmountSize, answer_balance},
    {0x88, kAnyLength, answer_apdu},      {0x98, kAnyLength, answer_apdu},
    {0x99, kAnyLength, answer_reset},
};

void describe_answer_data(uint8_t command, ByteSpan request, ByteSpan d, AnswerInfo& info) {
    // An answer of a status byte alone gets no field, not an empty data field.
    if (d.empty()) return;
    for (const AnswerRow& row : kAnswers) {
        // The size must match as well as the command: 5 bytes answering 0x31 are a serial, while 4
        // bytes fall through to plain data.
        if (row.command == command &&
            (row.length == kAnyLength || d.size() == static_cast<std::size_t>(row.length))) {
            row.describe(request, d, info);
            return;
        }
    }
    info.fields.push_back({"data", hex_text(d)});
}

}  // namespace

std::string hex_text(ByteSpan bytes, const char* separator) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Room for two digits and a one-character separator per byte; a longer separator still works,
    // as the string grows.
    text.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += separator;
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

RequestInfo catalogue_describe_request(uint8_t command, ByteSpan data) {
    RequestInfo info;
    const CommandRow* row = find_command(command);
    if (row == nullptr) {
        info.name = "command " + hex_byte(command);
        if (!data.empty()) info.fields.push_back({"data", hex_text(data)});
        return info;
    }
    info.name = row->name;
    // The name is kept although the size is wrong, so the trace still tells which command was
    // sent; its data is left as plain bytes.
    if (!fits(*row, data.size())) {
        info.fields.push_back({"data", hex_text(data)});
        return info;
    }
    // Set only once the command is known and its size fits, and before the describer runs, so it
    // also holds for commands without one.
    info.layout_known = true;
    if (row->describe != nullptr) row->describe(data, info);
    return info;
}

AnswerInfo catalogue_describe_answer(uint8_t command, ByteSpan request_data, uint8_t status,
                                     ByteSpan data) {
    AnswerInfo info;
    info.status_name = status_name(command, status);
    describe_answer_data(command, request_data, data, info);
    return info;
}

}  // namespace icrw::tool
