// The driver's road to the reader: the icrw library's public functions,
// each result sorted into what the driver does next, and the library
// sessions that give every configured reader a connection of its own.
//
// Every call below works on the calling thread's session, so each entry of
// the driver first makes its reader's session the thread's (session_use):
// pcscd calls a reader from its own polling thread and from the threads of
// its clients.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/catalogue.h"

namespace icrw::pcsc {

// What a library call came to: the reader carried it out; the reader
// answered with another status (refused); it said there is no card in the
// field; or the line failed (no answer within the library's deadlines, or
// the port is gone).
enum class Reply { ok, refused, no_card, line };

// The reader status byte of an authentication failure, from the protocol
// catalogue.
bool last_reply_was_auth_failure();

// Sessions: a new one (-1 when the library can give no more), make one the
// calling thread's, and release one.
int32_t session_new();
bool session_use(int32_t session);
void session_free(int32_t session);

inline constexpr std::size_t kSerialSize = protocol::answer_field_size(protocol::code::kOpenCard, "serial");
inline constexpr std::size_t kBlockSize = protocol::kBlockSize;
inline constexpr std::size_t kKeySize = protocol::kKeySize;
using Serial = std::array<uint8_t, kSerialSize>;
using Block = std::array<uint8_t, kBlockSize>;
using Key = std::array<uint8_t, kKeySize>;

// The reader at device, on COM port_number of the session: mapped (to its
// default device when device is empty), opened at the speed it answers at,
// its clock set.
Reply reader_open(int32_t port_number, const std::string& device);
Reply reader_close();
// The library's trace of the session's frames, keys masked, into the file
// at path (created owner-only, or emptied; another user's file is refused);
// "" when it started, else the system's reason for the refusal. And its end.
std::string trace_start(const std::string& path);
void trace_stop();

Reply card_open(Serial& serial);
Reply card_close();
Reply key_load(int mode, int sector, const Key& key);
Reply block_read(int mode, int block, Block& data);
Reply block_write(int mode, int block, const Block& data);
Reply trailer_write(int mode, int sector, const Block& trailer);
// APDUs to the CPU card (pro) and the SAM: the response, data and status
// word, in `response`.
Reply pro_apdu(std::span<const uint8_t> apdu, std::vector<uint8_t>& response);
Reply pro_close();
Reply sam_apdu(std::span<const uint8_t> apdu, std::vector<uint8_t>& response);
Reply sam_atr(std::vector<uint8_t>& atr);

// ---- the reader's own commands (vendor_commands.h) -------------------------

// A call's outcome beyond its Reply: the reader's status byte (-1 when no
// validated answer came), and whether the library refused an argument, in
// which case nothing was sent.
struct Answer {
    Reply reply = Reply::ok;
    int32_t status = -1;
    bool argument_refused = false;
    // Sent, and no validated answer came back: the card may or may not
    // have carried the command out.
    bool answer_lost() const { return !argument_refused && reply != Reply::ok && status < 0; }
};

inline constexpr std::size_t kReaderInfoSize =
    protocol::answer_field_size(protocol::code::kReaderInfo, "info");
inline constexpr std::size_t kAppIdSize =
    protocol::request_field_size(protocol::code::kSelectApplication, "application");
inline constexpr std::size_t kFileIdSize = protocol::request_field_size(protocol::code::kReadFile, "file");
inline constexpr std::size_t kFileIdSizeX = protocol::request_field_size(protocol::code::kReadFileX, "file");
inline constexpr std::size_t kAmountSize = protocol::request_field_size(protocol::code::kDecrementPurse, "amount");
inline constexpr std::size_t kProDebitDataSize = protocol::request_field_size(protocol::code::kProDecrement, "data");
using ReaderInfo = std::array<uint8_t, kReaderInfoSize>;

// A file of an application: identifiers as bytes (file of 1 or 2 bytes).
struct FileName {
    std::span<const uint8_t> app;
    std::span<const uint8_t> file;
};

// Where a purse is: by sector (with the key mode its key was loaded for),
// by application and file, or the CPU card's purse of an application.
struct Purse {
    enum class Form { sector, file, cpu };
    Form form = Form::sector;
    int mode = 0;
    int sector = 0;
    FileName name;
};

Answer reader_info(ReaderInfo& info);
Answer buzzer(int32_t count, int32_t duration);
// The application directory (app empty) or one application.
Answer directory_select(std::span<const uint8_t> app);
Answer file_read(const FileName& f, int32_t offset, int32_t count, std::vector<uint8_t>& data);
Answer file_write(const FileName& f, int32_t offset, std::span<const uint8_t> data);
// Values come back as the integers the library gives.
Answer purse_check(const Purse& p, int32_t option, int32_t& value);
Answer purse_debit(const Purse& p, int32_t amount, std::span<const uint8_t> card_data, int32_t& value);
Answer purse_credit(const Purse& p, int32_t amount, int32_t& value);
Answer purse_restore(const Purse& p, int32_t option);

// The most bytes of an APDU that one request carries.
inline constexpr std::size_t kMaxApduBytes = 252;

// Overwrites a buffer that held a key, so that no copy outlives its use.
void wipe(void* data, std::size_t size);

}  // namespace icrw::pcsc
