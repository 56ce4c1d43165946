// Sector keys and data blocks: loadkey, readblock, writeblock, writekey.
//
// The library does no authentication of its own: every request carries a
// key mode, and the reader authenticates the sector before it acts, so a
// wrong key comes back as a reader status byte. writekey is the block write
// (command byte 0x33) aimed at a sector's trailer block, which writeblock
// refuses. The hex texts a caller passes go into the request unchanged; only
// their lengths are tested. The byte forms put their raw bytes into the
// request, and take the answer's, as they are, on the road their hex form
// takes: no hex text between.
//
// A load-key request, a trailer write and the answer to a trailer read
// carry keys: the protocol catalogue gives their secret bytes to the road,
// so that neither the trace nor the library's buffers keep them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "commands/command.h"
#include "card/card_layout.h"
#include "protocol/catalogue.h"

namespace icrw {
namespace {

constexpr int32_t kLastKeyNumber = ICRW_KEY_NUMBER_MAX;

constexpr std::size_t kKeyBytes = protocol::kKeySize;
constexpr std::size_t kKeyTextLength = 2 * kKeyBytes;
// The read of a block, for both forms.
Answer read_block(int32_t key_mode, int32_t block) {
    return transact(protocol::code::kReadBlock, {Field::byte(key_mode), Field::byte(block)});
}

// The data of a request as the caller gave it: a hex text of `chars`
// characters, or raw bytes (half as many). `given` is the argument test;
// the field is read only when it passed.
struct Data {
    bool given;
    Field field;
};

Data hex_data(const char* text, std::size_t chars) {
    const bool given = has_length(text, chars);
    return {given, given ? Field::hex(text) : Field::hex("")};
}

Data raw_data(const unsigned char* bytes, std::size_t chars) {
    return {bytes != nullptr, bytes != nullptr ? Field::bytes(bytes, chars / 2) : Field::hex("")};
}

int32_t write_block(int32_t key_mode, int32_t block, const Data& data) {
    begin_command(OP_WRITE_BLOCK);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {in_range(block, 0, kLastBlock), ST_PARAM2},
                                            {data.given, ST_PARAM3},
                                            {!protocol::is_trailer_block(block), ST_PARAM2}}))
        return report_status(*refused);
    return transact(protocol::code::kWriteBlock, {Field::byte(key_mode), Field::byte(block), data.field}).outcome();
}

int32_t load_key(int32_t key_mode, int32_t key_number, const Data& key) {
    begin_command(OP_LOAD_KEY);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {in_range(key_number, 0, kLastKeyNumber), ST_PARAM2},
                                            {key.given, ST_PARAM3}}))
        return report_status(*refused);
    return transact(protocol::code::kLoadKey, {Field::byte(key_mode), Field::byte(key_number), key.field}).outcome();
}

int32_t write_key(int32_t key_mode, int32_t sector, const Data& data) {
    begin_command(OP_WRITE_KEY);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {is_sector(sector), ST_PARAM2},
                                            {data.given, ST_PARAM3}}))
        return report_status(*refused);
    return transact(protocol::code::kWriteBlock,
                    {Field::byte(key_mode), Field::byte(protocol::trailer_of(sector)), data.field})
        .outcome();
}

}  // namespace
}  // namespace icrw

using namespace icrw;

extern "C" int32_t ICRW_CALL readblock_h(int32_t key_mode, int32_t block, char* out) {
    const icrw::ExportCall call;
    begin_command(OP_READ_BLOCK);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {in_range(block, 0, kLastBlock), ST_PARAM2},
                                            {out != nullptr, ST_PARAM3}}))
        return report_status(*refused);
    const Answer answer = read_block(key_mode, block);
    if (!answer) return rereport_status();
    answer.copy_fixed(out, kBlockTextLength);
    return answer.report_status();
}

// Reports ST_OK after a read the reader accepted, whatever it copied: a
// null out yields 0 with nothing written, as callers may rely on.
extern "C" int32_t ICRW_CALL readblock(int32_t key_mode, int32_t block, unsigned char* out) {
    const icrw::ExportCall call;
    begin_command(OP_READ_BLOCK);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {in_range(block, 0, kLastBlock), ST_PARAM2}}))
        return report_status(*refused);
    const Answer answer = read_block(key_mode, block);
    if (!answer) return rereport_status();
    if (const int32_t refused = answer.report_status()) return refused;
    if (out != nullptr) {
        // A short answer leaves zero bytes in the rest of the block, not
        // the caller's old contents (docs/behaviour.md).
        std::memset(out, 0, kBlockBytes + 1);
        std::memcpy(out, answer.data().data(), std::min<std::size_t>(answer.data_size(), kBlockBytes));
    }
    return report_status(ST_OK);
}

extern "C" int32_t ICRW_CALL writeblock_h(int32_t key_mode, int32_t block, const char* data) {
    const icrw::ExportCall call;
    return write_block(key_mode, block, hex_data(data, kBlockTextLength));
}

extern "C" int32_t ICRW_CALL writeblock(int32_t key_mode, int32_t block, const unsigned char* data) {
    const icrw::ExportCall call;
    return write_block(key_mode, block, raw_data(data, kBlockTextLength));
}

extern "C" int32_t ICRW_CALL loadkey_h(int32_t key_mode, int32_t key_number, const char* key) {
    const icrw::ExportCall call;
    return load_key(key_mode, key_number, hex_data(key, kKeyTextLength));
}

extern "C" int32_t ICRW_CALL loadkey(int32_t key_mode, int32_t key_number, const unsigned char* key) {
    const icrw::ExportCall call;
    return load_key(key_mode, key_number, raw_data(key, kKeyTextLength));
}

extern "C" int32_t ICRW_CALL writekey_h(int32_t key_mode, int32_t sector, const char* data) {
    const icrw::ExportCall call;
    return write_key(key_mode, sector, hex_data(data, kBlockTextLength));
}

extern "C" int32_t ICRW_CALL writekey(int32_t key_mode, int32_t sector, const unsigned char* data) {
    const icrw::ExportCall call;
    return write_key(key_mode, sector, raw_data(data, kBlockTextLength));
}
