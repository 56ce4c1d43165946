// Sector keys and data blocks: loadkey, readblock, writeblock, writekey.
//
// The library does no authentication of its own: every request carries a
// key mode, and the reader authenticates the sector before it acts, so a
// wrong key comes back as a reader status byte. writekey is the block write
// (command byte 0x33) aimed at a sector's trailer block, which writeblock
// refuses. The hex texts a caller passes go into the request unchanged; only
// their lengths are tested. Each byte form converts raw bytes to a work text
// of its own and calls its hex form.
//
// A load-key request, a trailer write and the answer to a trailer read
// carry keys: the protocol catalogue gives their secret bytes to the road,
// so that neither the trace nor the library's buffers keep them, and their
// byte forms clear their work texts.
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
// Work texts of the byte forms: a 32-character block text or a 12-character
// key text, with room to spare.
constexpr std::size_t kBlockWorkTextSize = 36;
constexpr std::size_t kKeyWorkTextSize = 16;


// The byte form's conversion of n raw bytes into its work text; a null
// pointer is handed on as a null text, for the hex form to refuse.
const char* hex_text_of(const unsigned char* bytes, std::size_t n, char* work_text) {
    if (bytes == nullptr) return nullptr;
    asciitohex(bytes, static_cast<int32_t>(n), work_text);
    return work_text;
}

// The byte form of a hex form whose text carries a key: the raw bytes as a
// work text of its own, wiped once the hex form has returned.
template <std::size_t WorkSize, typename HexForm>
int32_t with_secret_text(const unsigned char* bytes, std::size_t n, HexForm hex_form) {
    char work[WorkSize] = {};
    const int32_t result = hex_form(hex_text_of(bytes, n, work));
    wipe_secret(work, sizeof work);
    return result;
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
    const Answer answer = transact(protocol::code::kReadBlock, "%02X%02X", key_mode, block);
    if (!answer) return rereport_status();
    answer.copy_fixed(out, kBlockTextLength);
    return answer.report_status();
}

// Reports ST_OK after converting, whatever the conversion gave: a null out
// yields 0 with nothing written, as callers may rely on.
extern "C" int32_t ICRW_CALL readblock(int32_t key_mode, int32_t block, unsigned char* out) {
    const icrw::ExportCall call;
    char work[kBlockWorkTextSize] = {};
    const int32_t read = readblock_h(key_mode, block, work);
    if (read == 0) {
        // A short answer leaves zero bytes in the rest of the block, not
        // the caller's old contents (docs/behaviour.md).
        if (out != nullptr) std::memset(out, 0, kBlockBytes + 1);
        hextoascii(work, out);
    }
    wipe_secret(work, sizeof work);  // a trailer's key B
    return read == 0 ? report_status(ST_OK) : rereport_status();
}

extern "C" int32_t ICRW_CALL writeblock_h(int32_t key_mode, int32_t block, const char* data) {
    const icrw::ExportCall call;
    begin_command(OP_WRITE_BLOCK);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {in_range(block, 0, kLastBlock), ST_PARAM2},
                                            {has_length(data, kBlockTextLength), ST_PARAM3},
                                            {!protocol::is_trailer_block(block), ST_PARAM2}}))
        return report_status(*refused);
    return transact(protocol::code::kWriteBlock, "%02X%02X%s", key_mode, block, data).outcome();
}

extern "C" int32_t ICRW_CALL writeblock(int32_t key_mode, int32_t block, const unsigned char* data) {
    const icrw::ExportCall call;
    char work[kBlockWorkTextSize] = {};
    return writeblock_h(key_mode, block, hex_text_of(data, kBlockBytes, work));
}

extern "C" int32_t ICRW_CALL loadkey_h(int32_t key_mode, int32_t key_number, const char* key) {
    const icrw::ExportCall call;
    begin_command(OP_LOAD_KEY);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {in_range(key_number, 0, kLastKeyNumber), ST_PARAM2},
                                            {has_length(key, kKeyTextLength), ST_PARAM3}}))
        return report_status(*refused);
    return transact(protocol::code::kLoadKey, "%02X%02X%s", key_mode, key_number, key).outcome();
}

extern "C" int32_t ICRW_CALL loadkey(int32_t key_mode, int32_t key_number, const unsigned char* key) {
    const icrw::ExportCall call;
    return with_secret_text<kKeyWorkTextSize>(
        key, kKeyBytes, [&](const char* text) { return loadkey_h(key_mode, key_number, text); });
}

extern "C" int32_t ICRW_CALL writekey_h(int32_t key_mode, int32_t sector, const char* data) {
    const icrw::ExportCall call;
    begin_command(OP_WRITE_KEY);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {is_sector(sector), ST_PARAM2},
                                            {has_length(data, kBlockTextLength), ST_PARAM3}}))
        return report_status(*refused);
    return transact(protocol::code::kWriteBlock, "%02X%02X%s", key_mode, protocol::trailer_of(sector), data).outcome();
}

extern "C" int32_t ICRW_CALL writekey(int32_t key_mode, int32_t sector, const unsigned char* data) {
    const icrw::ExportCall call;
    return with_secret_text<kBlockWorkTextSize>(
        data, kBlockBytes, [&](const char* text) { return writekey_h(key_mode, sector, text); });
}
