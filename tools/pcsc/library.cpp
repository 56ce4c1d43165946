// The library calls of the driver (see library.h). Block data and keys go
// through the byte forms; APDUs through the hex forms, which carry a zero
// byte where the byte forms would end the command.
#include "library.h"

#include <algorithm>
#include <cstring>
#include <string>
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
    // Two characters make a byte, and the extra element takes the closing zero that pop_back then
    // drops: "9000" gives three bytes and leaves two, and an empty text leaves none. strnlen keeps
    // the count inside the buffer when no NUL is found.
    bytes.resize(strnlen(text, size) / 2 + 1);
    hextoascii(text, bytes.data());
    bytes.pop_back();
}

// Text forms of the library: two characters a byte and a NUL.
constexpr std::size_t kHexTextSize = 2 * kMaxApduBytes + 1;
// The response texts of the pass-through commands (icrw.h: 505 bytes).
constexpr std::size_t kResponseTextSize = 505;
constexpr std::size_t kClockTextSize = 15;

// A positive result alone does not tell an empty field from another refusal, so the reader's
// status decides. That status belongs to the last library call, so no other call may come between
// the one that gave the result and this one.
Reply reply_of(int32_t result) {
    if (result == 0) return Reply::ok;
    if (result < 0) return Reply::line;
    return icrw_last_reader_status() == ICRW_READER_NO_CARD ? Reply::no_card : Reply::refused;
}

// A hex form's response text as bytes.
Reply hex_call(int32_t(ICRW_CALL* hex_form)(const char*, char*), std::span<const uint8_t> apdu,
               std::vector<uint8_t>& response) {
    char command[kHexTextSize] = {};
    char answer[kResponseTextSize] = {};
    response.clear();
    // 252 bytes make 504 characters and a NUL, which is exactly the size of command; a longer APDU
    // would overrun it. It is refused unsent, with the response already empty.
    if (apdu.size() > kMaxApduBytes) return Reply::refused;
    asciitohex(apdu.data(), static_cast<int32_t>(apdu.size()), command);
    const Reply reply = reply_of(hex_form(command, answer));
    if (reply == Reply::ok) text_to_bytes(answer, sizeof answer, response);
    // Both texts are overwritten whatever the reply was, so the stack keeps no copy of the APDU or
    // its answer.
    wipe(command, sizeof command);
    wipe(answer, sizeof answer);
    return reply;
}

// The library's numbers for a refused argument (the first to the fifth):
// nothing was sent.
constexpr int32_t kFirstArgumentRefused = ICRW_E_ARGUMENT1;
constexpr int32_t kLastArgumentRefused = ICRW_E_ARGUMENT5;
constexpr std::size_t kMessageSize = 64;
// decrement/increment answers: 8 hex characters and a NUL.
constexpr std::size_t kValueTextSize = 2 * kAmountSize + 1;

// Adds to the Reply what answer_lost() needs. A positive result with no reader status can mean a
// refused argument or an answer that never came, and only the library's error number tells them
// apart: from the first to the fifth argument's number, nothing was sent.
Answer answer_of(int32_t result) {
    Answer a;
    a.reply = reply_of(result);
    a.status = icrw_last_reader_status();
    if (result > 0 && a.status < 0) {
        char message[kMessageSize] = {};
        const int32_t number = getwyicerror(message);
        a.argument_refused = number >= kFirstArgumentRefused && number <= kLastArgumentRefused;
    }
    return a;
}

// asciitohex closes its text with a NUL, so the string is made one character longer and then cut:
// 3 bytes need 7 characters and leave 6. No bytes give an empty string.
std::string hex_of(std::span<const uint8_t> bytes) {
    std::string text(2 * bytes.size() + 1, '\0');
    asciitohex(bytes.data(), static_cast<int32_t>(bytes.size()), text.data());
    text.pop_back();
    return text;
}

// Four bytes, least significant first, as a signed value.
int32_t le_value(const uint8_t* bytes) {
    // The loop runs from the last byte down to the first, so 10 27 00 00 becomes 0x00002710, which
    // is 10000. The sum is kept unsigned, and the cast at the end makes FF FF FF FF come out as
    // -1.
    uint32_t v = 0;
    for (std::size_t i = kAmountSize; i-- > 0;) v = v << 8 | bytes[i];
    return static_cast<int32_t>(v);
}

}  // namespace

// Ask this straight after the call in question, since the next library call on the session may
// replace the status.
bool last_reply_was_auth_failure() { return icrw_last_reader_status() == ICRW_READER_AUTH_FAILED; }

int32_t session_new() { return sessions::create(); }
bool session_use(int32_t session) { return sessions::use(session); }
void session_free(int32_t session) { sessions::release(session); }

// The port has to be mapped to its device before it is opened; when the mapping fails, nothing is
// opened and the reply is refused.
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
    // The caller takes an empty string as success, so a failure without a system message still
    // needs some text.
    return why[0] != '\0' ? why.data() : "refused";
}
void trace_stop() { enterdebug(nullptr, 0); }

Reply card_open(Serial& serial) {
    unsigned char out[kSerialSize + 1] = {};
    const Reply reply = reply_of(opencard(out));
    // The copy is made whatever the reply, so a failed open also replaces the caller's earlier
    // serial, with zeros where the library wrote nothing.
    std::memcpy(serial.data(), out, kSerialSize);
    return reply;
}

Reply card_close() { return reply_of(closecard()); }

Reply key_load(int mode, int sector, const Key& key) { return reply_of(loadkey(mode, sector, key.data())); }

Reply block_read(int mode, int block, Block& data) {
    unsigned char out[kBlockSize + 1] = {};
    const Reply reply = reply_of(readblock(mode, block, out));
    std::memcpy(data.data(), out, kBlockSize);
    // Only this local copy is wiped; the caller owns data and wipes it, as the presence probe
    // does.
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

// A reset sends no command text, so this does not go through hex_call. The ATR is emptied on any
// failure, and an earlier one does not survive.
Reply sam_atr(std::vector<uint8_t>& atr) {
    char answer[kResponseTextSize] = {};
    const Reply reply = reply_of(sam_reset_h(answer));
    atr.clear();
    if (reply == Reply::ok) text_to_bytes(answer, sizeof answer, atr);
    return reply;
}

void wipe(void* data, std::size_t size) {
#if defined(_WIN32)
    // No explicit_bzero: a volatile store per byte is not optimised away.
    volatile auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#else
    // A plain memset on a buffer that is not read again may be optimised away; this call may not.
    explicit_bzero(data, size);
#endif
}

// ---- the reader's own commands ---------------------------------------------

Answer reader_info(ReaderInfo& info) {
    unsigned char out[kReaderInfoSize + 1] = {};
    const Answer a = answer_of(getreaderinfo(out));
    std::memcpy(info.data(), out, kReaderInfoSize);
    return a;
}

Answer buzzer(int32_t count, int32_t duration) { return answer_of(beep_command(count, duration)); }

Answer directory_select(std::span<const uint8_t> app) {
    if (app.empty()) return answer_of(selectadf());
    // The temporary hex string lives until the whole expression ends, so its pointer stays valid
    // during the call.
    return answer_of(selectadf_x(hex_of(app).c_str()));
}

Answer file_read(const FileName& f, int32_t offset, int32_t count, std::vector<uint8_t>& data) {
    const std::string app = hex_of(f.app), file = hex_of(f.file);
    const bool x = f.file.size() == kFileIdSizeX;
    // Two characters for each byte asked for and a NUL: a count of 16 needs 33. A negative count
    // is clamped for the buffer's size only and reaches the library as it is.
    std::string out(2 * static_cast<std::size_t>(std::max(count, 0)) + 1, '\0');
    const Answer a = answer_of(x ? readfile_x_h(app.c_str(), file.c_str(), offset, count, out.data())
                                 : readfile_h(app.c_str(), file.c_str(), offset, count, out.data()));
    data.clear();
    if (a.reply == Reply::ok) text_to_bytes(out.data(), out.size(), data);
    wipe(out.data(), out.size());
    return a;
}

Answer file_write(const FileName& f, int32_t offset, std::span<const uint8_t> data) {
    const std::string app = hex_of(f.app), file = hex_of(f.file);
    std::string text = hex_of(data);
    // The length passed on counts characters, not bytes: 16 bytes go out as 32.
    const auto hex_len = static_cast<int32_t>(text.size());
    const Answer a = answer_of(f.file.size() == kFileIdSizeX
                                   ? writefile_x_h(app.c_str(), file.c_str(), offset, hex_len, text.c_str())
                                   : writefile_h(app.c_str(), file.c_str(), offset, hex_len, text.c_str()));
    wipe(text.data(), text.size());
    return a;
}

Answer purse_check(const Purse& p, int32_t option, int32_t& value) {
    // Set first, so that a call that fails before giving a value leaves 0 and not the caller's old
    // number.
    value = 0;
    const std::string app = hex_of(p.name.app), file = hex_of(p.name.file);
    switch (p.form) {
        case Purse::Form::sector: return answer_of(check_purse(p.mode, p.sector, option, &value));
        case Purse::Form::file: return answer_of(check_purse_file(app.c_str(), file.c_str(), option, &value));
        case Purse::Form::cpu: break;
    }
    return answer_of(progetbalance(app.c_str(), &value));
}

Answer purse_debit(const Purse& p, int32_t amount, std::span<const uint8_t> card_data, int32_t& value) {
    value = 0;
    const std::string app = hex_of(p.name.app), file = hex_of(p.name.file);
    switch (p.form) {
        case Purse::Form::sector: return answer_of(decrement_purse(p.mode, p.sector, amount, &value));
        case Purse::Form::file: return answer_of(decrement_purse_file(app.c_str(), file.c_str(), amount, &value));
        case Purse::Form::cpu: break;
    }
    // The CPU card's form gives its amount as bytes, not as an integer; the zeroed buffer makes
    // the value 0 if nothing is written. card_data goes as a bare pointer without its length, so
    // the caller must have checked its size.
    unsigned char out[kAmountSize + 1] = {};
    const Answer a = answer_of(prodecrement(app.c_str(), amount, card_data.data(), out));
    value = le_value(out);
    return a;
}

Answer purse_credit(const Purse& p, int32_t amount, int32_t& value) {
    const std::string app = hex_of(p.name.app), file = hex_of(p.name.file);
    char out[kValueTextSize] = {};
    const Answer a = answer_of(increment(app.c_str(), file.c_str(), amount, out));
    uint8_t bytes[kAmountSize + 1] = {};
    // Only a full text of 8 characters is decoded; a shorter one, as after a failure, leaves the
    // bytes zero and the value 0. The spare byte takes hextoascii's closing zero.
    if (strnlen(out, sizeof out) == 2 * kAmountSize) hextoascii(out, bytes);
    value = le_value(bytes);
    return a;
}

Answer purse_restore(const Purse& p, int32_t option) {
    const std::string app = hex_of(p.name.app), file = hex_of(p.name.file);
    // Only the sector form uses the mode and sector; otherwise the purse is found by its
    // application and file.
    if (p.form == Purse::Form::sector) return answer_of(restore_purse(p.mode, p.sector, option));
    return answer_of(restore_purse_file(app.c_str(), file.c_str(), option));
}

}  // namespace icrw::pcsc
