// The library calls of the driver (see library.h). Block data and keys go
// through the byte forms; APDUs through the hex forms, which carry a zero
// byte where the byte forms would end the command.
#include "library.h"

#include <cstring>
#include <string.h>

#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "protocol/catalogue.h"
#include "sessions.h"

namespace icrw::pcsc {

namespace {

// A hex form's response text as bytes: hextoascii ends its bytes with a
// zero byte, which is not part of them.
void text_to_bytes(const char* text, std::size_t size, std::vector<uint8_t>& bytes) {
    bytes.resize(strnlen(text, size) / 2 + 1);
    hextoascii(text, bytes.data());
    bytes.pop_back();
}

// Text forms of the library: two characters a byte and a NUL.
constexpr std::size_t kHexTextSize = 2 * kMaxApduBytes + 1;
// The response texts of the pass-through commands (icrw.h: 505 bytes).
constexpr std::size_t kResponseTextSize = 505;
constexpr std::size_t kClockTextSize = 15;

Reply reply_of(int32_t result) {
    if (result == 0) return Reply::ok;
    if (result < 0) return Reply::line;
    return icrw_last_reader_status() == ICRW_READER_NO_CARD ? Reply::no_card : Reply::refused;
}

// A hex form's response text as bytes.
Reply hex_call(int32_t (*hex_form)(const char*, char*), std::span<const uint8_t> apdu,
               std::vector<uint8_t>& response) {
    char command[kHexTextSize] = {};
    char answer[kResponseTextSize] = {};
    response.clear();
    if (apdu.size() > kMaxApduBytes) return Reply::refused;
    asciitohex(apdu.data(), static_cast<int32_t>(apdu.size()), command);
    const Reply reply = reply_of(hex_form(command, answer));
    if (reply == Reply::ok) text_to_bytes(answer, sizeof answer, response);
    wipe(command, sizeof command);
    wipe(answer, sizeof answer);
    return reply;
}

}  // namespace

bool last_reply_was_auth_failure() { return icrw_last_reader_status() == ICRW_READER_AUTH_FAILED; }

int32_t session_new() { return sessions::create(); }
bool session_use(int32_t session) { return sessions::use(session); }
void session_free(int32_t session) { sessions::release(session); }

Reply reader_open(int32_t port_number, const std::string& device) {
    if (icrw_map_port(port_number, device.c_str()) != 0) return Reply::refused;
    char clock[kClockTextSize] = {};
    get_time(clock);
    return reply_of(open_reader(port_number, clock));
}

Reply reader_close() { return reply_of(close_reader()); }

std::string trace_start(const std::string& path) {
    if (enterdebug(path.c_str(), 1) == 0) return {};
    std::array<char, 128> why{};
    icrw_last_os_error(why.data(), static_cast<int32_t>(why.size()), nullptr, 0);
    return why[0] != '\0' ? why.data() : "refused";
}
void trace_stop() { enterdebug(nullptr, 0); }

Reply card_open(Serial& serial) {
    unsigned char out[kSerialSize + 1] = {};
    const Reply reply = reply_of(opencard(out));
    std::memcpy(serial.data(), out, kSerialSize);
    return reply;
}

Reply card_close() { return reply_of(closecard()); }

Reply key_load(int mode, int sector, const Key& key) { return reply_of(loadkey(mode, sector, key.data())); }

Reply block_read(int mode, int block, Block& data) {
    unsigned char out[kBlockSize + 1] = {};
    const Reply reply = reply_of(readblock(mode, block, out));
    std::memcpy(data.data(), out, kBlockSize);
    wipe(out, sizeof out);
    return reply;
}

Reply block_write(int mode, int block, const Block& data) { return reply_of(writeblock(mode, block, data.data())); }

Reply trailer_write(int mode, int sector, const Block& trailer) {
    return reply_of(writekey(mode, sector, trailer.data()));
}

Reply pro_apdu(std::span<const uint8_t> apdu, std::vector<uint8_t>& response) {
    return hex_call(pro_command_h, apdu, response);
}

Reply pro_close() { return reply_of(close_pro()); }

Reply sam_apdu(std::span<const uint8_t> apdu, std::vector<uint8_t>& response) {
    return hex_call(sam_command_h, apdu, response);
}

Reply sam_atr(std::vector<uint8_t>& atr) {
    char answer[kResponseTextSize] = {};
    const Reply reply = reply_of(sam_reset_h(answer));
    atr.clear();
    if (reply == Reply::ok) text_to_bytes(answer, sizeof answer, atr);
    return reply;
}

void wipe(void* data, std::size_t size) { explicit_bzero(data, size); }

}  // namespace icrw::pcsc
