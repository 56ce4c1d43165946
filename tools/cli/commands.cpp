// The subcommands: each one a few library calls between opening and
// closing the reader, and the shaping of their results.
//
// Card commands open the card first (the reader keeps no card selected from
// one run of the tool to the next) and name its serial number in their
// result. Hex arguments are checked here, before anything is sent, because
// the library takes its hex texts as they are; ranges that the library tests
// itself are left to it, so its refusal and message are what the user sees.
#include "commands.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "icrw/icrw.h"
#include "trace_decode.h"

namespace icrw::tool {

namespace {

constexpr int32_t kSectors = 16;
constexpr int32_t kBlocksPerSector = 4;
// 16 sectors of 4 blocks give 63 as the last block number.
constexpr int32_t kLastBlock = kSectors * kBlocksPerSector - 1;
// A block of 16 bytes takes two digits per byte; buffers for it add one character for the
// terminator.
constexpr std::size_t kBlockHexSize = 32;
constexpr std::size_t kKeyHexSize = 12;
// This is the size of the whole buffer, terminator included, so no 1 is added where it is used.
constexpr std::size_t kSerialTextSize = 11;
constexpr std::size_t kReaderInfoSize = 6;
constexpr std::size_t kTimeTextSize = 16;
// Hex answers of the pass-through commands hold at most 504 characters.
constexpr std::size_t kApduTextSize = 505;
// 504 digits are 252 bytes. The limit is one less than kApduTextSize, which also holds the
// terminator.
constexpr std::size_t kMaxApduHex = 504;
// Files: offsets below 4096 (one byte of block number); a read answer
// carries at most 15 blocks, a write request at most 246 bytes (245 with a
// two-byte file identifier).
constexpr int32_t kMaxFileOffset = 4095;
// 15 blocks of 16 bytes.
constexpr int32_t kMaxReadSpan = 240;
constexpr int32_t kMaxWriteBytes = 246;
// Two digits for each of 240 bytes and the terminator: 481 characters.
constexpr std::size_t kFileTextSize = 2 * kMaxReadSpan + 1;
constexpr int32_t kMinBeep = 500;
constexpr int32_t kMaxBeep = 6000;
constexpr int32_t kMaxBeepCount = 10;

// A purse is named by its sector (with --key-b for key B) or by its
// application and file identifiers.
struct PurseTarget {
    // This flag tells which of the other fields count: sector when it is true, app and file when
    // it is false. prepare_purse sets them, and the purse commands and load_purse_key branch on
    // it.
    bool by_sector = true;
    int32_t sector = 0;
    std::string app;
    std::string file;
    std::string text() const {
        return by_sector ? "sector " + std::to_string(sector) : "file " + app + "/" + file;
    }
};

// Every argument of every subcommand; the prepare functions check and
// normalise them while the command line is parsed, before the reader is
// opened, so that a usage error never costs a reader session.
struct Arguments {
    // The initial values are what a command gets when the user leaves an optional argument out, so
    // a plain "beep" sounds once for 500.
    int32_t beep_count = 1;
    int32_t beep_duration = kMinBeep;
    int32_t block = 0;
    std::string data;
    std::string key;
    bool key_b = false;
    std::string app;
    std::string file;
    int32_t offset = 0;
    int32_t count = 0;
    int32_t amount = 0;
    int32_t option = 0;
    // The words as typed, one or two of them; prepare_purse turns them into purse, which is what
    // the run functions read.
    std::vector<std::string> target;
    PurseTarget purse;
    std::string path;
    bool json = false;       // --json: no progress line
};

// ---- argument checks ----------------------------------------------------

bool is_hex(const std::string& text) {
    // Empty text counts as hex here; the length tests around it decide whether that is allowed.
    // isxdigit needs the value as an unsigned char, because a negative one is undefined.
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Hex text of exactly `digits` characters (or any even number up to
// `max_digits` when digits is 0), returned in upper case.
std::string hex_argument(const std::string& text, const char* what, std::size_t digits,
                         std::size_t max_digits = 0) {
    // With digits given, the length must match exactly. With 0, an even length up to max_digits is
    // enough, so with a limit of 8 "A1B2" passes and "A1B" does not. The check is made before the
    // reader is opened.
    const bool length_ok = digits != 0 ? text.size() == digits
                                       : text.size() % 2 == 0 && text.size() <= max_digits;
    if (!length_ok || !is_hex(text)) {
        const std::string rule = digits != 0 ? std::to_string(digits) + " hex digits"
                                             : "an even number of hex digits, at most " +
                                                   std::to_string(max_digits);
        usage_failure(std::string(what) + " must be " + rule + ": \"" + text + "\"");
    }
    return upper(text);
}

// Loading a key and using it must pass the same mode, because the reader's slots are kept per
// mode; taking both from this function keeps them equal.
int32_t key_mode(const Arguments& a) { return a.key_b ? 1 : 0; }

std::string file_id_argument(const std::string& text) {
    // The length is settled here, so hex_argument, given the text's own length, has only the
    // digits left to check. The length that remains, 2 or 4, later picks the library call.
    if (text.size() != 2 && text.size() != 4)
        usage_failure("FILE must be 2 hex digits, or 4 for a two-byte file identifier: \"" + text +
                      "\"");
    return hex_argument(text, "FILE", text.size());
}

// ---- shared steps -------------------------------------------------------

std::string open_card() {
    // The buffer starts as zeros, so it reads as empty text if nothing is written to it;
    // card_report shows that as "(none)".
    std::array<char, kSerialTextSize> serial{};
    check(opencard_h(serial.data()), "opencard_h");
    return serial.data();
}

// Loads the key for one sector: the reader keeps a key slot per key mode
// and sector, and checks it on every access to that sector. Keys stay in
// the reader, so they are loaded only when the user gives one.
void load_sector_key(const Arguments& a, int32_t sector) {
    check(loadkey_h(key_mode(a), sector, a.key.c_str()), "loadkey_h");
}

// The file and purse commands by identifier let the reader find the
// sectors through the directory, so the key goes to every sector's slot
// for key A.
void load_key_everywhere(const Arguments& a) {
    // Without a key the reader's slots are left as they are, and the keys loaded earlier stay in
    // use.
    if (a.key.empty()) return;
    for (int32_t sector = 0; sector < kSectors; ++sector)
        check(loadkey_h(0, sector, a.key.c_str()), "loadkey_h");
}

// "A0B1C2" in groups of 4 gives "A0B1 C2". group must be above 0, or the loop would not advance.
std::string grouped(const std::string& hex, std::size_t group) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += group) {
        if (i != 0) out += ' ';
        out += hex.substr(i, group);
    }
    return out;
}

// A trailer block reads as key A, the access bits and key B.
std::string trailer_text(const std::string& hex) {
    // The 32 digits are split 12, 8 and 12. The text must have at least 20 characters, since
    // substr throws when it starts beyond the end.
    return hex.substr(0, 12) + " " + hex.substr(12, 8) + " " + hex.substr(20);
}

// Only the text replaces an empty serial number by "(none)"; the JSON field keeps the empty
// string.
Report card_report(const std::string& serial) {
    Report r;
    r.json.add("serial", serial);
    r.text = "serial number: " + (serial.empty() ? std::string("(none)") : serial) + "\n";
    return r;
}

// ---- reader commands ----------------------------------------------------

Report run_info(const Arguments&) {
    // One byte more than the information needs; the loop below shows only the first six.
    std::array<unsigned char, kReaderInfoSize + 1> info{};
    check(getreaderinfo(info.data()), "getreaderinfo");
    std::string hex;
    for (std::size_t i = 0; i < kReaderInfoSize; ++i) {
        // Two digits and the terminator that snprintf writes.
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", info[i]);
        hex += byte;
    }
    Report r;
    r.json.add("info", hex);
    r.text = "reader information: " + grouped(hex, 2) + "\n";
    return r;
}

// The parser has already limited both values, 0 to 10 beeps of 500 to 6000, so they are passed on
// unchanged.
Report run_beep(const Arguments& a) {
    check(beep_command(a.beep_count, a.beep_duration), "beep_command");
    Report r;
    r.json.add("count", a.beep_count).add("duration", a.beep_duration);
    r.text = "beep: " + std::to_string(a.beep_count) + " x " + std::to_string(a.beep_duration) + "\n";
    return r;
}

Report run_card(const Arguments&) { return card_report(open_card()); }

// ---- blocks -------------------------------------------------------------

Report run_read(const Arguments& a) {
    const std::string serial = open_card();
    // Block 9 lies in sector 9 / 4 = 2, so the key goes to slot 2. It must be loaded after the
    // card is opened and before the read that uses it.
    if (!a.key.empty()) load_sector_key(a, a.block / kBlocksPerSector);
    std::array<char, kBlockHexSize + 1> data{};
    check(readblock_h(key_mode(a), a.block, data.data()), "readblock_h");
    Report r;
    r.json.add("serial", serial).add("block", a.block).add("data", data.data());
    r.text = "block " + std::to_string(a.block) + ": " + grouped(data.data(), 8) + "\n";
    return r;
}

// Runs during the parse and leaves exactly 32 upper-case digits, which run_write passes on without
// another check.
void prepare_write(Arguments& a) { a.data = hex_argument(a.data, "HEX", kBlockHexSize); }

Report run_write(const Arguments& a) {
    const std::string& data = a.data;
    const std::string serial = open_card();
    if (!a.key.empty()) load_sector_key(a, a.block / kBlocksPerSector);
    check(writeblock_h(key_mode(a), a.block, data.c_str()), "writeblock_h");
    Report r;
    r.json.add("serial", serial).add("block", a.block).add("data", data);
    // The data shown is what was sent; the block is not read back.
    r.text = "block " + std::to_string(a.block) + " written: " + grouped(data, 8) + "\n";
    return r;
}

// A sector is kept whole or not at all: either readable is true and blocks holds its four blocks
// in order, or readable is false, blocks is empty, and the error fields say why.
struct SectorDump {
    int32_t sector = 0;
    std::vector<std::string> blocks;   // hex of each block read
    bool readable = true;
    int32_t error_number = 0;
    std::string message;
};

// Reads one sector; a card that refuses it marks the sector unreadable, a
// link failure ends the dump.
SectorDump dump_sector(const Arguments& a, int32_t sector) {
    SectorDump s;
    s.sector = sector;
    // The two kinds of failure part here. A negative result goes to check, which ends the dump; a
    // positive one is the card's refusal and is written into s, so that the next sector can still
    // be tried.
    auto refused = [&s](int32_t result, const char* call) {
        if (result < 0) check(result, call);
        // The message is fetched right after the failed call, before another library call is made
        // for the next sector.
        const LibraryMessage m = library_message();
        s.readable = false;
        s.error_number = m.error_number;
        s.message = m.text_utf8;
        // Blocks read before the refusal are dropped, so a sector that fails at its third block
        // does not look partly readable.
        s.blocks.clear();
    };
    // A refused key marks this sector alone as unreadable, so a card with different keys per
    // sector still gives a dump of the sectors that accept this one.
    if (!a.key.empty()) {
        if (const int32_t result = loadkey_h(key_mode(a), sector, a.key.c_str()); result != 0) {
            refused(result, "loadkey_h");
            return s;
        }
    }
    for (int32_t b = 0; b < kBlocksPerSector; ++b) {
        std::array<char, kBlockHexSize + 1> data{};
        // The block number counts over the whole card: sector 3 with b = 1 is block 13.
        const int32_t result = readblock_h(key_mode(a), sector * kBlocksPerSector + b, data.data());
        if (result != 0) {
            refused(result, "readblock_h");
            return s;
        }
        s.blocks.emplace_back(data.data());
    }
    return s;
}

std::string dump_text(const std::string& serial, const std::vector<SectorDump>& sectors) {
    std::string text = "card " + serial + "\nsector block  data\n";
    char head[32];
    for (const SectorDump& s : sectors) {
        if (!s.readable) {
            // Six columns for the sector and eight for the rest make 14, the same width as the
            // "%6d %5d  " heads below, so the texts behind them line up.
            std::snprintf(head, sizeof head, "%6d    --  ", s.sector);
            text += head + ("unreadable: " + s.message + " (error " +
                            std::to_string(s.error_number) + ")\n");
            continue;
        }
        for (std::size_t b = 0; b < s.blocks.size(); ++b) {
            const int32_t block = s.sector * kBlocksPerSector + static_cast<int32_t>(b);
            // The sector number stands only on the sector's first row; the rows below it have six
            // blanks in its place.
            if (b == 0)
                std::snprintf(head, sizeof head, "%6d %5d  ", s.sector, block);
            else
                std::snprintf(head, sizeof head, "%6s %5d  ", "", block);
            // The fourth block of a sector is its trailer and is split into its three parts
            // instead of groups of eight digits.
            const bool trailer = b + 1 == kBlocksPerSector;
            text += head + (trailer ? trailer_text(s.blocks[b]) + "    trailer (key A, access, key B)"
                                    : grouped(s.blocks[b], 8)) +
                    "\n";
        }
    }
    return text;
}

// The card is opened once, and the whole card is read before anything of the result is built.
// Sectors that refuse appear as such in the result and do not change the exit code; a link failure
// leaves through dump_sector, and no partial dump is printed.
Report run_dump(const Arguments& a) {
    const std::string serial = open_card();
    // A progress line only where a person watches it.
    const bool progress = !a.json && isatty(STDERR_FILENO) != 0;
    std::vector<SectorDump> sectors;
    for (int32_t sector = 0; sector < kSectors; ++sector) {
        // The carriage return puts each message over the one before it; the sector is counted from
        // 1 for the reader of the line.
        if (progress) std::fprintf(stderr, "\rreading sector %2d of %d", sector + 1, kSectors);
        sectors.push_back(dump_sector(a, sector));
    }
    // 30 blanks cover the longest message, "reading sector 16 of 16" with 23 characters, and the
    // second carriage return puts the cursor back at the start.
    if (progress) std::fprintf(stderr, "\r%*s\r", 30, "");

    Report r;
    std::vector<JsonObject> rows;
    for (const SectorDump& s : sectors) {
        JsonObject row;
        // readable tells a consumer which keys follow: blocks when true, error and message when
        // false.
        row.add("sector", s.sector).add("readable", s.readable);
        if (s.readable)
            row.add("blocks", s.blocks);
        else
            row.add("error", s.error_number).add("message", s.message);
        rows.push_back(row);
    }
    r.json.add("serial", serial).add("sectors", rows);
    r.text = dump_text(serial, sectors);
    return r;
}

// ---- files --------------------------------------------------------------

void prepare_file(Arguments& a) {
    a.app = hex_argument(a.app, "APP", 4);
    a.file = file_id_argument(a.file);
}

void prepare_file_read(Arguments& a) {
    prepare_file(a);
    // The blocks touched depend on where in its first block the read begins. OFFSET 20 starts 4
    // bytes into a block, so a COUNT of 236 gives 240 and passes, while 237 would reach into a
    // sixteenth block.
    if (a.offset % 16 + a.count > kMaxReadSpan)
        usage_failure("one read covers at most 15 blocks: (OFFSET % 16) + COUNT must not pass 240");
}

void prepare_file_write(Arguments& a) {
    prepare_file(a);
    // The longer identifier takes one byte of the request. The limit is 246 bytes, or 492 digits,
    // with a short identifier and 245 bytes, or 490 digits, with a long one.
    const std::size_t max_bytes = kMaxWriteBytes - (a.file.size() == 4 ? 1 : 0);
    a.data = hex_argument(a.data, "HEX", 0, 2 * max_bytes);
}

Report run_file_read(const Arguments& a) {
    const std::string& app = a.app;
    const std::string& file = a.file;
    const std::string serial = open_card();
    load_key_everywhere(a);
    std::array<char, kFileTextSize> out{};
    // prepare_file_read has left an identifier of 2 or 4 digits, and each length has its own
    // library call.
    if (file.size() == 2)
        check(readfile_h(app.c_str(), file.c_str(), a.offset, a.count, out.data()), "readfile_h");
    else
        check(readfile_x_h(app.c_str(), file.c_str(), a.offset, a.count, out.data()), "readfile_x_h");
    Report r;
    r.json.add("serial", serial).add("app", app).add("file", file).add("offset", a.offset)
        .add("data", out.data());
    r.text = "file " + app + "/" + file + " at " + std::to_string(a.offset) + ": " +
             grouped(out.data(), 8) + "\n";
    return r;
}

Report run_file_write(const Arguments& a) {
    const std::string& app = a.app;
    const std::string& file = a.file;
    const std::string& data = a.data;
    const std::string serial = open_card();
    load_key_everywhere(a);
    // The library is given the length in hex digits, not in bytes: 3 bytes of data are passed as
    // 6.
    const auto hex_len = static_cast<int32_t>(data.size());
    if (file.size() == 2)
        check(writefile_h(app.c_str(), file.c_str(), a.offset, hex_len, data.c_str()), "writefile_h");
    else
        check(writefile_x_h(app.c_str(), file.c_str(), a.offset, hex_len, data.c_str()),
              "writefile_x_h");
    Report r;
    r.json.add("serial", serial).add("app", app).add("file", file).add("offset", a.offset)
        .add("data", data);
    // As with a block write, the report repeats the data that was sent.
    r.text = "file " + app + "/" + file + " at " + std::to_string(a.offset) + " written: " +
             grouped(data, 8) + "\n";
    return r;
}

// ---- purses -------------------------------------------------------------

void prepare_purse(Arguments& a) {
    PurseTarget& t = a.purse;
    // The parser allows one or two words, so one word is a sector and otherwise both a.target[0]
    // and a.target[1] exist.
    if (a.target.size() == 1) {
        const std::string& s = a.target[0];
        // With at most two characters, testing the first and the last covers both, and for "7"
        // they are the same one. After this test stoi cannot throw, which is why it stands first
        // in the condition below.
        const bool digits = !s.empty() && s.size() <= 2 &&
                            std::isdigit(static_cast<unsigned char>(s[0])) &&
                            std::isdigit(static_cast<unsigned char>(s.back()));
        if (!digits || std::stoi(s) >= kSectors)
            usage_failure("a purse sector is a number from 0 to 15: \"" + s + "\"");
        t.sector = std::stoi(s);
        return;
    }
    t.by_sector = false;
    t.app = hex_argument(a.target[0], "APP", 4);
    // A purse file takes a two-digit identifier only, so file_id_argument, which also lets four
    // digits through, is not used here.
    t.file = hex_argument(a.target[1], "FILE", 2);
}

void load_purse_key(const Arguments& a, const PurseTarget& t) {
    // Without a key nothing is loaded. With one, a purse named by sector needs that sector's slot
    // alone, while one named by file may lie in a sector that only the reader finds out.
    if (a.key.empty()) return;
    if (t.by_sector)
        load_sector_key(a, t.sector);
    else
        load_key_everywhere(a);
}

// A null value means that the command has no amount to show, as with a restore; both the JSON
// field and the text then leave it out. The verb becomes part of the text line only.
Report purse_report(const PurseTarget& t, const std::string& serial, const char* verb,
                    const int32_t* value) {
    Report r;
    r.json.add("serial", serial);
    if (t.by_sector)
        r.json.add("sector", t.sector);
    else
        r.json.add("app", t.app).add("file", t.file);
    r.text = "purse " + t.text() + " " + verb;
    if (value != nullptr) {
        r.json.add("value", *value);
        r.text += ": value " + std::to_string(*value);
    }
    r.text += "\n";
    return r;
}

Report run_purse_check(const Arguments& a) {
    const PurseTarget& t = a.purse;
    const std::string serial = open_card();
    load_purse_key(a, t);
    // The library writes the purse's value here. The report is reached only after check has
    // accepted the call's result, so the initial 0 is not mistaken for an answer.
    int32_t value = 0;
    if (t.by_sector)
        check(check_purse(key_mode(a), t.sector, a.option, &value), "check_purse");
    else
        check(check_purse_file(t.app.c_str(), t.file.c_str(), a.option, &value), "check_purse_file");
    return purse_report(t, serial, "checked", &value);
}

// The value reported is the one the decrement call itself hands back; the purse is not checked a
// second time.
Report run_purse_debit(const Arguments& a) {
    const PurseTarget& t = a.purse;
    const std::string serial = open_card();
    load_purse_key(a, t);
    int32_t value = 0;
    if (t.by_sector)
        check(decrement_purse(key_mode(a), t.sector, a.amount, &value), "decrement_purse");
    else
        check(decrement_purse_file(t.app.c_str(), t.file.c_str(), a.amount, &value),
              "decrement_purse_file");
    // The temporary string lives until the end of this statement, so its c_str() is good for as
    // long as purse_report uses it.
    Report r = purse_report(t, serial, ("debited by " + std::to_string(a.amount)).c_str(), &value);
    r.json.add("amount", a.amount);
    return r;
}

Report run_purse_restore(const Arguments& a) {
    const PurseTarget& t = a.purse;
    const std::string serial = open_card();
    load_purse_key(a, t);
    if (t.by_sector)
        check(restore_purse(key_mode(a), t.sector, a.option), "restore_purse");
    else
        check(restore_purse_file(t.app.c_str(), t.file.c_str(), a.option), "restore_purse_file");
    // The restore calls give no value back, hence the null pointer.
    return purse_report(t, serial, "restored", nullptr);
}

// ---- pass-through -------------------------------------------------------

Report apdu_report(const std::string& apdu, const std::string& response) {
    // Card and SAM answers share this shape; run_apdu adds the card's serial number afterwards,
    // since a SAM command opens no card.
    Report r;
    r.json.add("apdu", apdu).add("response", response);
    r.text = "response: " + (response.empty() ? std::string("(empty)") : grouped(response, 2)) + "\n";
    return r;
}

// The length may be any even number up to 504 digits. The same check serves the card's and the
// SAM's command.
void prepare_apdu(Arguments& a) { a.data = hex_argument(a.data, "HEX", 0, kMaxApduHex); }

Report run_apdu(const Arguments& a) {
    const std::string& apdu = a.data;
    const std::string serial = open_card();
    // The buffer holds the longest answer, 504 digits, and the terminator.
    std::array<char, kApduTextSize> out{};
    check(pro_command_h(apdu.c_str(), out.data()), "pro_command_h");
    Report r = apdu_report(apdu, out.data());
    r.json.add("serial", serial);
    return r;
}

Report run_sam_reset(const Arguments&) {
    // No card is opened first: the SAM commands work without one in the field.
    std::array<char, kApduTextSize> out{};
    check(sam_reset_h(out.data()), "sam_reset_h");
    Report r;
    r.json.add("atr", out.data());
    r.text = "SAM reset: " + grouped(out.data(), 2) + "\n";
    return r;
}

Report run_sam_apdu(const Arguments& a) {
    const std::string& apdu = a.data;
    std::array<char, kApduTextSize> out{};
    check(sam_command_h(apdu.c_str(), out.data()), "sam_command_h");
    return apdu_report(apdu, out.data());
}

// ---- commands without the reader ----------------------------------------

Report run_time(const Arguments&) {
    // This command is registered with Needs::nothing, so it runs without a reader session.
    std::array<char, kTimeTextSize> text{};
    check(get_time(text.data()), "get_time");
    Report r;
    r.json.add("time", text.data());
    r.text = std::string(text.data()) + "\n";
    return r;
}

JsonObject record_json(const TraceRecord& rec) {
    JsonObject fields;
    // The decoded fields become a JSON object of their own, so their names cannot collide with
    // keys such as "name" or "offset" of the record.
    for (const Field& f : rec.fields) fields.add(f.name, f.value);
    JsonObject j;
    j.add("direction", trace_kind_name(rec.kind))
        .add("offset", static_cast<int64_t>(rec.offset))
        .add("frame", hex_text(rec.frame))
        .add("shape", trace_shape_name(rec.shape))
        .add("name", rec.name)
        .add("fields", fields)
        .add("bcc", trace_bcc_name(rec.bcc));
    // The noise key appears only when there are such bytes; notes and problems are there even when
    // empty, so a consumer can read them without a test.
    if (!rec.noise.empty()) j.add("noise", hex_text(rec.noise));
    j.add("notes", rec.notes).add("problems", rec.problems);
    return j;
}

// Traces are decoded whole in memory, so the input is capped: a device, a
// FIFO or a runaway file must not exhaust memory. A session of some 70 000
// read-block exchanges fits in the cap.
constexpr std::size_t kMaxTraceBytes = 4u << 20;
// The size limit is tested after each chunk, so an endless input is stopped at most 64 KiB beyond
// it.
constexpr std::size_t kTraceReadChunk = 64u << 10;

// Reads through istream::read, which turns a read error (a directory, a
// device that fails) into the stream's bad state instead of an exception.
std::vector<uint8_t> read_trace_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage_failure("cannot read the trace file " + path);
    std::vector<uint8_t> bytes;
    std::vector<char> chunk(kTraceReadChunk);
    // The last, short read sets the end-of-file state but still delivers bytes. gcount() says how
    // many, and they are appended before the loop condition is tested again.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
        if (bytes.size() > kMaxTraceBytes)
            usage_failure("the trace file is larger than 4 MiB: " + path);
    }
    // Reaching the end of the file also stops the loop, but without setting bad(), so this test
    // singles out a real read error.
    if (in.bad()) usage_failure("cannot read the trace file " + path);
    return bytes;
}

Report run_trace(const Arguments& a) {
    const Trace trace = trace_decode(read_trace_file(a.path));
    std::size_t malformed = 0;
    // Counts records, not problems: a record with three problems adds one.
    for (const TraceRecord& rec : trace.records)
        if (!rec.problems.empty()) ++malformed;
    Report r;
    // Only the form that will be printed is built, which spares a long trace being formatted
    // twice.
    if (a.json) {
        std::vector<JsonObject> records;
        records.reserve(trace.records.size());
        for (const TraceRecord& rec : trace.records) records.push_back(record_json(rec));
        r.json.add("file", a.path).add("records", records).add("malformed", static_cast<int64_t>(malformed));
    } else {
        r.text = trace_format(trace) + std::to_string(trace.records.size()) + " records";
        if (malformed != 0) r.text += ", " + std::to_string(malformed) + " malformed";
        r.text += "\n";
    }
    // A file the library could not have written is a failed decode.
    if (malformed != 0) r.exit_code = kExitFailure;
    return r;
}

// ---- registration -------------------------------------------------------

// Checks a hex argument of a fixed length while parsing.
CLI::Validator hex_digits(std::size_t digits) {
    // digits is captured by value, so the validator stays usable after this function returns. An
    // empty answer accepts the argument; "HEX12" is the description the parser can show for a key.
    return CLI::Validator(
        [digits](std::string& text) -> std::string {
            if (text.size() == digits && is_hex(text)) return {};
            return "must be " + std::to_string(digits) + " hex digits";
        },
        "HEX" + std::to_string(digits));
}

// The options store straight into a, which therefore has to outlive the parse; commands_register
// keeps it alive through the shared pointer in the callbacks.
void add_key_options(CLI::App* sub, Arguments& a, const char* key_help) {
    sub->add_option("--key", a.key, key_help)->check(hex_digits(kKeyHexSize));
    sub->add_flag("--key-b", a.key_b, "authenticate with key B instead of key A");
}

// The range is 0 to 63, so dividing the block by 4 gives a sector from 0 to 15.
void add_block_argument(CLI::App* sub, Arguments& a) {
    sub->add_option("BLOCK", a.block, "block number, 0 to 63")->required()->check(
        CLI::Range(0, kLastBlock));
}

using Prepare = void (*)(Arguments&);
using Run = Report (*)(const Arguments&);

// nothing is for commands that must work with no reader attached; the other commands get a session
// opened around them.
enum class Needs { reader, nothing };

// Everything a chosen subcommand needs to become the action.
struct Choice {
    // options, action and name are references to the caller's objects, which must live until the
    // action has run. args is shared ownership instead, because the function that creates it
    // returns before the parse starts.
    const GlobalOptions& options;
    std::shared_ptr<Arguments> args;
    Action& action;
    std::string& name;

    // When `sub` is chosen: check its arguments at once, then run it, with
    // the reader opened around it unless it needs none.
    void on(CLI::App* sub, std::string full_name, Run run, Prepare prepare = nullptr,
            Needs needs = Needs::reader) const {
        // The captures name the referenced objects themselves and copy args, so the callback does
        // not depend on this Choice, a local of commands_register that is gone when the parser
        // calls it.
        sub->callback([&options = options, args = args, &action = action, &name = name,
                       full_name = std::move(full_name), run, prepare, needs] {
            // The name is set before prepare runs, so it is already known if prepare refuses an
            // argument.
            name = full_name;
            if (prepare != nullptr) prepare(*args);
            // The parse only stores the action. The caller runs it afterwards, so an argument
            // error found anywhere on the command line comes before the reader is opened.
            action = [&options = options, args = args, run, needs] {
                // Copied when the action runs, not in the callback, so the flag counts wherever it
                // stood on the command line.
                args->json = options.json;
                if (needs == Needs::nothing) return run(*args);
                // The session must exist before run makes its first library call. It is closed
                // explicitly once the result is there; if run throws, that call is skipped and
                // only the destructor of session runs.
                ReaderSession session(options.link);
                Report r = run(*args);
                session.close();
                return r;
            };
        });
    }
};

}  // namespace

void commands_register(CLI::App& app, const GlobalOptions& options, Action& action,
                       std::string& name) {
    // One Arguments object serves all subcommands: write, file write and apdu, for example, all
    // store into data. This holds up as long as one command line runs one subcommand.
    auto args = std::make_shared<Arguments>();
    Arguments& a = *args;
    const Choice choose{options, args, action, name};

    choose.on(app.add_subcommand("info", "show the reader information"), "info", run_info);

    CLI::App* beep = app.add_subcommand("beep", "sound the buzzer");
    beep->add_option("COUNT", a.beep_count, "number of beeps, 0 to 10 (default 1)")
        ->check(CLI::Range(0, kMaxBeepCount));
    beep->add_option("MS", a.beep_duration, "length of each beep, 500 to 6000 (default 500)")
        ->check(CLI::Range(kMinBeep, kMaxBeep));
    choose.on(beep, "beep", run_beep);

    choose.on(app.add_subcommand("card", "open the card in the field, show its serial number"),
              "card", run_card);

    CLI::App* read = app.add_subcommand("read", "read one block");
    add_block_argument(read, a);
    add_key_options(read, a, "load this key (12 hex digits) for the sector first");
    choose.on(read, "read", run_read);

    CLI::App* write = app.add_subcommand("write", "write one block (not a sector trailer)");
    add_block_argument(write, a);
    write->add_option("HEX", a.data, "16 bytes as 32 hex digits")->required();
    add_key_options(write, a, "load this key (12 hex digits) for the sector first");
    choose.on(write, "write", run_write, prepare_write);

    CLI::App* dump = app.add_subcommand("dump", "read the whole card, sector by sector");
    add_key_options(dump, a, "load this key (12 hex digits) for every sector first");
    choose.on(dump, "dump", run_dump);

    CLI::App* file = app.add_subcommand("file", "read or write a file of an application");
    // "file" alone does nothing, so the parser insists on read or write after it; purse and sam
    // are set up the same way.
    file->require_subcommand(1);
    CLI::App* file_read = file->add_subcommand("read", "read COUNT bytes at OFFSET");
    CLI::App* file_write = file->add_subcommand("write", "write HEX at OFFSET");
    // Positionals are filled in the order in which they are added. The common ones are added here,
    // so COUNT and HEX, added after the loop, come last on the command line.
    for (CLI::App* sub : {file_read, file_write}) {
        sub->add_option("APP", a.app, "application identifier, 4 hex digits")->required();
        sub->add_option("FILE", a.file, "file identifier, 2 hex digits (4 for a two-byte one)")
            ->required();
        sub->add_option("OFFSET", a.offset, "byte offset in the file, 0 to 4095")->required()
            ->check(CLI::Range(0, kMaxFileOffset));
        sub->add_option("--key", a.key, "load this key A (12 hex digits) for every sector first")
            ->check(hex_digits(kKeyHexSize));
    }
    // The range alone allows up to 240 bytes; prepare_file_read then also takes the offset within
    // the first block into account.
    file_read->add_option("COUNT", a.count, "number of bytes")->required()->check(
        CLI::Range(0, kMaxReadSpan));
    file_write->add_option("HEX", a.data, "the bytes as hex digits")->required();
    choose.on(file_read, "file read", run_file_read, prepare_file_read);
    choose.on(file_write, "file write", run_file_write, prepare_file_write);

    CLI::App* purse = app.add_subcommand("purse", "check, debit or restore a purse");
    purse->require_subcommand(1);
    CLI::App* purse_check = purse->add_subcommand("check", "show a purse's value");
    CLI::App* purse_debit = purse->add_subcommand("debit", "debit AMOUNT from a purse");
    CLI::App* purse_restore = purse->add_subcommand("restore", "restore a purse");
    // AMOUNT is added before the loop adds TARGET and so comes first: "purse debit 5 3" debits 5
    // from sector 3. TARGET takes one or two words, so it stands last.
    purse_debit->add_option("AMOUNT", a.amount, "amount to debit")->required();
    for (CLI::App* sub : {purse_check, purse_debit, purse_restore}) {
        sub->add_option("TARGET", a.target, "SECTOR (0 to 15), or APP FILE")->required()->expected(
            1, 2);
        add_key_options(sub, a, "load this key (12 hex digits) first");
    }
    // Debit is left out because its library calls take the amount where the other two take this
    // byte.
    for (CLI::App* sub : {purse_check, purse_restore})
        sub->add_option("--option", a.option, "option byte passed to the reader, 0 or 1")->check(
            CLI::Range(0, 1));
    choose.on(purse_check, "purse check", run_purse_check, prepare_purse);
    choose.on(purse_debit, "purse debit", run_purse_debit, prepare_purse);
    choose.on(purse_restore, "purse restore", run_purse_restore, prepare_purse);

    CLI::App* apdu = app.add_subcommand("apdu", "send an APDU to the CPU card");
    apdu->add_option("HEX", a.data, "the command as hex digits")->required();
    choose.on(apdu, "apdu", run_apdu, prepare_apdu);

    CLI::App* sam = app.add_subcommand("sam", "reset the SAM or send it an APDU");
    sam->require_subcommand(1);
    choose.on(sam->add_subcommand("reset", "reset the SAM, show its answer"), "sam reset",
              run_sam_reset);
    CLI::App* sam_apdu = sam->add_subcommand("apdu", "send an APDU to the SAM");
    sam_apdu->add_option("HEX", a.data, "the command as hex digits")->required();
    choose.on(sam_apdu, "sam apdu", run_sam_apdu, prepare_apdu);

    // The null pointer fills the place of prepare, which has to be given so that the last argument
    // can be.
    choose.on(app.add_subcommand("time", "print the current time text"), "time", run_time, nullptr,
              Needs::nothing);

    CLI::App* trace = app.add_subcommand("trace", "decode a trace file");
    // The path is only stored here; read_trace_file reports a file that cannot be opened when the
    // action runs.
    trace->add_option("FILE", a.path, "trace file written with --trace")->required();
    choose.on(trace, "trace", run_trace, nullptr, Needs::nothing);
}

}  // namespace icrw::tool
