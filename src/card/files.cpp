// Application directory and file commands.
//
// On a card laid out with an application directory the reader does the
// sector work itself: the host names an application (4 hex characters) and
// a file in it (2 hex characters, 4 in the _x commands), and the reader
// finds, authenticates and moves the data. A file is a run of 16-byte
// blocks. A write sends block, byte within the block, byte count and data,
// and the reader places the bytes; a read asks for whole blocks and the
// library cuts the requested range out of the answer.
//
// A plain file command and its _x twin differ only in their command bytes
// and in the length of the file identifier, so each pair shares one body
// that takes a FileForm. The byte forms convert between raw bytes and hex text
// around their hex forms, with work texts of their own.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "commands/command.h"
#include "card/card_layout.h"
#include "protocol/catalogue.h"

using namespace icrw;

namespace {

// The block number travels in one byte; a larger offset would print more
// digits than its field holds.
constexpr int32_t kOffsetLimit = 256 * kBlockBytes;
static_assert(kOffsetLimit - 1 == ICRW_FILE_OFFSET_MAX);
// One answer carries at most 15 blocks, so a read may span at most 240
// bytes counted from the start of its first block.
constexpr int64_t kMaxReadSpan = ICRW_READFILE_COUNT_MAX;
constexpr std::size_t kFileWorkTextSize = 512;
// A command text is at most 510 characters (an even count below 512).
constexpr int32_t kMaxCommandTextLength = static_cast<int32_t>(kCommandTextSize) - 2;

// What differs between a plain file command and its _x twin.
struct FileForm {
    uint8_t write_code;
    uint8_t read_code;
    std::size_t file_id_length;
};

constexpr FileForm file_form(uint8_t write_code, uint8_t read_code) {
    return {write_code, read_code, 2 * protocol::request_field_size(read_code, "file")};
}

constexpr FileForm kPlainFile = file_form(protocol::code::kWriteFile, protocol::code::kReadFile);
constexpr FileForm kExtendedFile = file_form(protocol::code::kWriteFileX, protocol::code::kReadFileX);

// The data characters that fit in one command text after the start byte,
// LEN, the command byte and the write's head: 492 plain, 490 extended.
constexpr int32_t max_hex_len(const FileForm& form) {
    constexpr int32_t kFrameHead = 3;
    return kMaxCommandTextLength - 2 * (kFrameHead + protocol::find_command(form.write_code)->request_min);
}
static_assert(max_hex_len(kPlainFile) == 492 && max_hex_len(kExtendedFile) == 490);

constexpr bool is_file_offset(int32_t offset) { return in_range(offset, 0, kOffsetLimit - 1); }

constexpr bool is_hex_len(const FileForm& form, int32_t hex_len) {
    return hex_len % 2 == 0 && in_range(hex_len, 0, max_hex_len(form));
}

// A read of count bytes at offset fits one answer.
constexpr bool read_fits(int32_t offset, int32_t count) {
    return count >= 0 && offset % kBlockBytes + int64_t{count} <= kMaxReadSpan;
}

// True when text holds n characters before any NUL. The data is copied
// into the command text by count, so a NUL among them would give a frame
// shorter than its LEN byte.
bool holds_characters(const char* text, int32_t n) {
    return text != nullptr && strnlen(text, static_cast<std::size_t>(n)) == static_cast<std::size_t>(n);
}

int32_t select_directory() {
    begin_command(OP_SELECT_ADF);
    return transact(protocol::code::kSelectApplication).outcome();
}

int32_t file_write(const FileForm& form, const char* app_id, const char* file_id, int32_t offset,
                   int32_t hex_len, const char* data) {
    begin_command(OP_WRITE_FILE);
    const bool length_ok = is_hex_len(form, hex_len);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {has_length(file_id, form.file_id_length), ST_PARAM2},
                                            {is_file_offset(offset), ST_PARAM3},
                                            {length_ok, ST_PARAM4},
                                            {holds_characters(data, length_ok ? hex_len : 0), ST_PARAM5}}))
        return report_status(*refused);
    const int32_t count = hex_len / 2;
    // Application, file, block, byte within the block, byte count, data.
    return transact(form.write_code, {Field::hex(app_id), Field::hex(file_id), Field::byte(offset / kBlockBytes),
                                      Field::byte(offset % kBlockBytes), Field::byte(count),
                                      Field::hex(data, static_cast<std::size_t>(hex_len))})
        .outcome();
}

// 2 × count without overflow; a count out of range stays out of range.
int32_t hex_len_of(int32_t count) {
    return static_cast<int32_t>(std::clamp<int64_t>(2 * int64_t{count}, INT32_MIN, INT32_MAX));
}

using WriteHexForm = int32_t(ICRW_CALL*)(const char*, const char*, int32_t, int32_t, const char*);

int32_t file_write_bytes(const FileForm& form, WriteHexForm write_hex, const char* app_id,
                         const char* file_id, int32_t offset, int32_t count, const unsigned char* data) {
    char work[kFileWorkTextSize] = {};
    const int32_t hex_len = hex_len_of(count);
    // A count the hex form will refuse is not converted: it could overrun
    // the work text.
    if (data != nullptr && is_hex_len(form, hex_len)) asciitohex(data, count, work);
    return write_hex(app_id, file_id, offset, hex_len, data != nullptr ? work : nullptr);
}

int32_t file_read(const FileForm& form, const char* app_id, const char* file_id, int32_t offset,
                  int32_t count, char* out) {
    begin_command(OP_READ_FILE);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {has_length(file_id, form.file_id_length), ST_PARAM2},
                                            {out != nullptr, ST_PARAM5},
                                            {is_file_offset(offset), ST_PARAM3},
                                            {read_fits(offset, count), ST_PARAM4}}))
        return report_status(*refused);
    // Truncating division: a count of 0 asks for one block, or for none
    // when the offset is a positive multiple of 16.
    const int32_t first_block = offset / kBlockBytes;
    const int32_t last_block = (offset + count - 1) / kBlockBytes;
    const int32_t blocks = last_block - first_block + 1;
    // Application, file, first block, number of blocks.
    const Answer answer = transact(form.read_code, {Field::hex(app_id), Field::hex(file_id), Field::byte(first_block), Field::byte(blocks)});
    if (!answer) return rereport_status();
    char blocks_text[kFileWorkTextSize];
    answer.copy_fixed(blocks_text, static_cast<std::size_t>(blocks) * kBlockTextLength);
    const auto chars = static_cast<std::size_t>(2 * count);
    std::memcpy(out, blocks_text + 2 * (offset % kBlockBytes), chars);
    out[chars] = '\0';
    return answer.report_status();
}

using ReadHexForm = int32_t(ICRW_CALL*)(const char*, const char*, int32_t, int32_t, char*);

int32_t file_read_bytes(ReadHexForm read_hex, const char* app_id, const char* file_id, int32_t offset,
                        int32_t count, unsigned char* out) {
    char work[kFileWorkTextSize] = {};
    if (read_hex(app_id, file_id, offset, count, work) != 0) return rereport_status();
    // After a short answer the work text ends early; the bytes it lacks
    // read as zero, never as the caller's old contents.
    if (out != nullptr) std::memset(out, 0, static_cast<std::size_t>(count) + 1);
    // A null out is refused by the conversion; the read itself succeeded.
    hextoascii(work, out);
    return report_status(ST_OK);
}

}  // namespace

extern "C" int32_t ICRW_CALL selectadf(void) {
    const icrw::ExportCall call;
    return select_directory();
}

extern "C" int32_t ICRW_CALL verifycard(void) {
    const icrw::ExportCall call;
    return select_directory();
}

extern "C" int32_t ICRW_CALL selectadf_x(const char* app_id) {
    const icrw::ExportCall call;
    begin_command(OP_SELECT_ADF);
    if (!has_length(app_id, kAppIdLength)) return report_status(ST_PARAM1);
    return transact(protocol::code::kSelectApplication, {Field::hex(app_id)}).outcome();
}

extern "C" int32_t ICRW_CALL writefile_h(const char* app_id, const char* file_id, int32_t offset,
                                         int32_t hex_len, const char* data) {
    const icrw::ExportCall call;
    return file_write(kPlainFile, app_id, file_id, offset, hex_len, data);
}

extern "C" int32_t ICRW_CALL writefile_x_h(const char* app_id, const char* file_id, int32_t offset,
                                           int32_t hex_len, const char* data) {
    const icrw::ExportCall call;
    return file_write(kExtendedFile, app_id, file_id, offset, hex_len, data);
}

extern "C" int32_t ICRW_CALL writefile(const char* app_id, const char* file_id, int32_t offset,
                                       int32_t count, const unsigned char* data) {
    const icrw::ExportCall call;
    return file_write_bytes(kPlainFile, writefile_h, app_id, file_id, offset, count, data);
}

extern "C" int32_t ICRW_CALL writefile_x(const char* app_id, const char* file_id, int32_t offset,
                                         int32_t count, const unsigned char* data) {
    const icrw::ExportCall call;
    return file_write_bytes(kExtendedFile, writefile_x_h, app_id, file_id, offset, count, data);
}

extern "C" int32_t ICRW_CALL readfile_h(const char* app_id, const char* file_id, int32_t offset,
                                        int32_t count, char* out) {
    const icrw::ExportCall call;
    return file_read(kPlainFile, app_id, file_id, offset, count, out);
}

extern "C" int32_t ICRW_CALL readfile_x_h(const char* app_id, const char* file_id, int32_t offset,
                                          int32_t count, char* out) {
    const icrw::ExportCall call;
    return file_read(kExtendedFile, app_id, file_id, offset, count, out);
}

extern "C" int32_t ICRW_CALL readfile(const char* app_id, const char* file_id, int32_t offset,
                                      int32_t count, unsigned char* out) {
    const icrw::ExportCall call;
    return file_read_bytes(readfile_h, app_id, file_id, offset, count, out);
}

extern "C" int32_t ICRW_CALL readfile_x(const char* app_id, const char* file_id, int32_t offset,
                                        int32_t count, unsigned char* out) {
    const icrw::ExportCall call;
    return file_read_bytes(readfile_x_h, app_id, file_id, offset, count, out);
}
