// The command catalogue of the reader protocol, read backwards.
//
// Names, sizes, status names and the key bytes come from the protocol
// catalogue that the library and the simulator read; this file adds, per
// command byte, a function that names the fields for a person (block and
// sector, key A or B, amounts with their byte order, a BCD clock). Data
// whose length does not fit the command's size is shown as plain bytes.
// A key the library wrote as zero bytes shows as "redacted", and so do the
// answers of requests whose answers may carry keys, which the library
// traces as zero bytes whatever arrived.
#include "common/frame_catalogue.h"

#include <array>
#include <cstdio>

#include "protocol/bytes.h"
#include "protocol/catalogue.h"

namespace icrw::tool {

namespace {

namespace protocol = icrw::protocol;
namespace code = protocol::code;

using protocol::is_trailer_block;
using protocol::kAccessOffset;
using protocol::kBlockSize;
using protocol::kBlocksPerSector;
using protocol::kKeyAOffset;
using protocol::kKeyBOffset;
using protocol::kKeySize;
// The access bytes and the general purpose byte, shown together.
constexpr std::size_t kAccessFieldSize = kKeyBOffset - kAccessOffset;
constexpr int kAmountSize = 4;
constexpr std::size_t kStatusWordSize = 2;

std::string decimal(long long value) { return std::to_string(value); }

std::string hex_byte(uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

bool all_zero(ByteSpan bytes) {
    for (uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

// Amounts travel least significant byte first in the value commands and
// most significant first in the purse commands; the field names the order
// so that a reader of the trace can check the bytes against the value.
Field amount_field(const char* name, ByteSpan four, bool little) {
    const int32_t value = static_cast<int32_t>(little ? protocol::le32(four.data()) : protocol::be32(four.data()));
    return {name, decimal(value) + " (" + hex_text(four) +
                      (little ? ", little-endian)" : ", big-endian)")};
}

Field key_mode_field(uint8_t mode) {
    if (mode == 0) return {"key", "A"};
    if (mode == 1) return {"key", "B"};
    return {"key", "mode " + hex_byte(mode)};
}

Field block_field(uint8_t block) {
    std::string value = decimal(block) + " (sector " + decimal(block / kBlocksPerSector);
    if (is_trailer_block(block)) value += ", trailer";
    return {"block", value + ")"};
}


// A key written to the trace as zero bytes is one the library redacted.
Field key_field(const char* name, ByteSpan key) {
    return {name, all_zero(key) ? "redacted" : hex_text(key)};
}

// True when the frame's data hold secret bytes and all of them are zero:
// the library masked them, and the BCC that follows them with them.
bool secrets_masked(const protocol::SecretRanges& secrets, ByteSpan data) {
    if (!secrets.within(data.size())) return false;
    for (std::size_t i = 0; i < data.size(); ++i)
        if (secrets.covers(i) && data[i] != 0) return false;
    return true;
}

bool is_bcd(uint8_t b) { return (b >> 4) < 10 && (b & 0x0F) < 10; }

// ---- request layouts ----------------------------------------------------

void describe_clock(ByteSpan d, RequestInfo& info) {
    for (uint8_t b : d) {
        if (!is_bcd(b)) {
            info.fields.push_back({"clock", hex_text(d) + " (not BCD)"});
            return;
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02X%02X-%02X-%02X %02X:%02X:%02X", d[0], d[1], d[2], d[3],
                  d[4], d[5], d[6]);
    info.fields.push_back({"clock", text});
}

void describe_line_speed(ByteSpan d, RequestInfo& info) {
    if (const protocol::LineSpeed* speed = protocol::line_speed_of_code(d[0]))
        info.fields.push_back({"speed", std::to_string(speed->bits_per_second)});
    else
        info.fields.push_back({"speed", "code " + hex_byte(d[0])});
}

void describe_beep(ByteSpan d, RequestInfo& info) {
    info.fields.push_back({"count", decimal(d[0])});
    info.fields.push_back({"duration", decimal(d[1] << 8 | d[2])});
}

void describe_open_card(ByteSpan d, RequestInfo& info) {
    if (d[0] == 0x00 && d[1] == 0x11) return;
    if (d[0] == 0x26 && d[1] == 0x00) {
        info.name = "open-more-card";
        return;
    }
    info.fields.push_back({"mode", hex_text(d)});
}

void describe_open_card_x(ByteSpan d, RequestInfo& info) {
    info.fields.push_back({"selector", hex_byte(d[0])});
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
    const ByteSpan block = d.subspan(2, kBlockSize);
    if (!is_trailer_block(d[1])) {
        info.fields.push_back({"data", hex_text(block)});
        return;
    }
    info.name = "write-trailer";
    info.fields.push_back(key_field("key-a", block.subspan(kKeyAOffset, kKeySize)));
    info.fields.push_back({"access", hex_text(block.subspan(kAccessOffset, kAccessFieldSize))});
    info.fields.push_back(key_field("key-b", block.subspan(kKeyBOffset)));
}

void describe_load_key(ByteSpan d, RequestInfo& info) {
    info.fields.push_back(key_mode_field(d[0]));
    info.fields.push_back({"key-number", decimal(d[1])});
    info.fields.push_back(key_field("key-bytes", d.subspan(2, kKeySize)));
}

// Without an identifier the request selects the directory itself.
void describe_select(ByteSpan d, RequestInfo& info) {
    if (!d.empty()) info.fields.push_back({"app", hex_text(d)});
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
    const std::size_t offset = d[at] * kBlockSize + d[at + 1];
    const ByteSpan data = d.subspan(at + 3);
    info.fields.push_back({"offset", decimal(static_cast<long long>(offset))});
    info.fields.push_back({"count", decimal(d[at + 2])});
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

void describe_pro_decrement(ByteSpan d, RequestInfo& info) {
    info.fields.push_back({"app", hex_text(d.subspan(0, 2))});
    info.fields.push_back(amount_field("amount", d.subspan(2, kAmountSize), true));
    info.fields.push_back({"card-data", hex_text(d.subspan(2 + kAmountSize))});
}

void describe_app(ByteSpan d, RequestInfo& info) { info.fields.push_back({"app", hex_text(d)}); }

void describe_purse_file_debit(ByteSpan d, RequestInfo& info) {
    const std::size_t at = describe_file_ids<1>(d, info);
    info.fields.push_back(amount_field("amount", d.subspan(at, kAmountSize), false));
}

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

// The field names of each command's request data.
struct RequestRow {
    uint8_t command;
    void (*describe)(ByteSpan, RequestInfo&);
};

constexpr RequestRow kRequests[] = {
    {code::kClockSet, describe_clock},
    {code::kLineSpeed, describe_line_speed},
    {code::kBeep, describe_beep},
    {code::kOpenCard, describe_open_card},
    {code::kOpenCardX, describe_open_card_x},
    {code::kReadBlock, describe_read_block},
    {code::kWriteBlock, describe_write_block},
    {code::kLoadKey, describe_load_key},
    {code::kSelectApplication, describe_select},
    {code::kWriteFile, describe_write_file<1>},
    {code::kWriteFileX, describe_write_file<2>},
    {code::kReadFile, describe_read_file<1>},
    {code::kReadFileX, describe_read_file<2>},
    {code::kDecrement, describe_value_change},
    {code::kIncrement, describe_value_change},
    {code::kProDecrement, describe_pro_decrement},
    {code::kProBalance, describe_app},
    {code::kDecrementPurseFile, describe_purse_file_debit},
    {code::kDecrementPurse, describe_purse_sector_debit},
    {code::kCheckPurseFile, describe_purse_file_option},
    {code::kCheckPurse, describe_purse_sector_option},
    {code::kRestorePurseFile, describe_purse_file_option},
    {code::kRestorePurse, describe_purse_sector_option},
    {code::kProApdu, describe_apdu},
    {code::kSamApdu, describe_apdu},
};

bool fits(const protocol::Command& command, std::size_t size) {
    if (command.request_size == protocol::kVariableSize) return size >= static_cast<std::size_t>(command.request_min);
    return size == static_cast<std::size_t>(command.request_size);
}

// ---- answers ------------------------------------------------------------

std::string status_name(uint8_t command, uint8_t status) {
    const char* name = protocol::status_name(command, status);
    return name != nullptr ? name : "status " + hex_byte(status);
}

void answer_serial(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back({"serial", hex_text(d)});
}

// A trailer block reads back as key A, access bits and key B.
void answer_block(ByteSpan request, ByteSpan d, AnswerInfo& info) {
    if (request.size() != 2 || !is_trailer_block(request[1])) {
        info.fields.push_back({"data", hex_text(d)});
        return;
    }
    info.fields.push_back(key_field("key-a", d.subspan(kKeyAOffset, kKeySize)));
    info.fields.push_back({"access", hex_text(d.subspan(kAccessOffset, kAccessFieldSize))});
    info.fields.push_back(key_field("key-b", d.subspan(kKeyBOffset)));
}

void answer_info(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back({"info", hex_text(d)});
}

// Four-byte results of the value and purse commands, least significant first.
void answer_value(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back(amount_field("value", d, true));
}

void answer_balance(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back(amount_field("balance", d, true));
}

// An APDU response ends in its status word.
void answer_apdu(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back({"response", hex_text(d)});
    if (d.size() >= kStatusWordSize)
        info.fields.push_back({"sw", hex_text(d.subspan(d.size() - kStatusWordSize))});
}

void answer_reset(ByteSpan, ByteSpan d, AnswerInfo& info) {
    info.fields.push_back({"atr", hex_text(d)});
}

// The field names of each command's answer data, for answers whose data
// have the size of the command's answer layout.
struct AnswerRow {
    uint8_t command;
    void (*describe)(ByteSpan request, ByteSpan data, AnswerInfo&);
};

constexpr AnswerRow kAnswers[] = {
    {code::kOpenCard, answer_serial},     {code::kOpenCardX, answer_serial},
    {code::kReadBlock, answer_block},     {code::kReaderInfo, answer_info},
    {code::kIncrement, answer_value},     {code::kDecrement, answer_value},
    {code::kProDecrement, answer_value},  {code::kDecrementPurse, answer_value},
    {code::kDecrementPurseFile, answer_value}, {code::kCheckPurse, answer_value},
    {code::kCheckPurseFile, answer_value}, {code::kProBalance, answer_balance},
    {code::kProApdu, answer_apdu},        {code::kSamApdu, answer_apdu},
    {code::kSamReset, answer_reset},
};

bool answer_fits(const protocol::Command& command, ByteSpan request, std::size_t size) {
    const std::string_view layout = protocol::answer_layout(command, request);
    return protocol::layout_is_variable(layout) || size == protocol::layout_fixed_size(layout);
}

void describe_answer_data(uint8_t command, ByteSpan request, ByteSpan d, AnswerInfo& info) {
    if (d.empty()) return;
    const protocol::Command* entry = protocol::find_command(command);
    if (entry != nullptr && answer_fits(*entry, request, d.size())) {
        for (const AnswerRow& row : kAnswers) {
            if (row.command == command) {
                row.describe(request, d, info);
                return;
            }
        }
    }
    info.fields.push_back({"data", hex_text(d)});
}

}  // namespace

RequestInfo catalogue_describe_request(uint8_t command, ByteSpan data) {
    RequestInfo info;
    const protocol::Command* entry = protocol::find_command(command);
    if (entry == nullptr) {
        info.name = "command " + hex_byte(command);
        if (!data.empty()) info.fields.push_back({"data", hex_text(data)});
        return info;
    }
    info.name = entry->name;
    if (!fits(*entry, data.size())) {
        info.fields.push_back({"data", hex_text(data)});
        return info;
    }
    info.layout_known = true;
    info.key_redacted = secrets_masked(protocol::secrets_of(command, data).request, data);
    for (const RequestRow& row : kRequests)
        if (row.command == command) row.describe(data, info);
    return info;
}

AnswerInfo catalogue_describe_answer(uint8_t command, ByteSpan request_data, uint8_t status,
                                     ByteSpan data) {
    AnswerInfo info;
    info.status_name = status_name(command, status);
    info.key_redacted = secrets_masked(protocol::secrets_of(command, request_data).answer, data);
    describe_answer_data(command, request_data, data, info);
    return info;
}

bool catalogue_answer_redacted(uint8_t command, ByteSpan request_data) {
    return !protocol::secrets_of(command, request_data).answer.empty();
}

}  // namespace icrw::tool
