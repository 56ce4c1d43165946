// Card layouts: mad, ndef read, ndef write, value encode|decode, access
// encode|decode.
//
// The codecs are the library's (protocol/mad.h, ndef.h, value_block.h,
// access.h); this family reads and writes the blocks they describe and
// puts what they find in words. Without key options, the directory sector
// is read with its public key A and the NDEF sectors with theirs; a card
// still as delivered needs its transport key (--key -, --keys FILE).
// The value and access commands work on the bytes given and open nothing.
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>

#include "cli/commands.h"
#include "common/access.h"
#include "common/arguments.h"
#include "common/keys.h"
#include "common/layout_view.h"
#include "common/platform.h"
#include "common/report.h"
#include "icrw/icrw.h"
#include "protocol/access.h"
#include "protocol/mad.h"
#include "protocol/ndef.h"
#include "protocol/value_block.h"

namespace icrw::tool {

// Named, so that the family compiles in one unit with the others.
namespace layouts {
namespace {

using protocol::Reason;

constexpr int32_t kDataBlocks = kBlocksPerSector - 1;
constexpr std::size_t kConditionCount = kBlocksPerSector;

[[noreturn]] void layout_failure(const std::string& what, Reason reason) {
    Problem p;
    p.message = what + ": " + std::string(protocol::reason_text(reason));
    throw CommandFailure(p);
}

std::string key_hex(const protocol::Key& key) { return hex_of(key.data(), key.size()); }

// The key that opens a sector: the options' key, else the layout's public one.
std::string sector_key(const Keys& keys, int32_t sector, const protocol::Key& public_key) {
    return keys.key(keys.mode(), sector).value_or(key_hex(public_key));
}

std::array<uint8_t, kBlockSize> read_block_bytes(int32_t mode, int32_t block) {
    std::array<char, kBlockHexSize + 1> hex{};
    check(readblock_h(mode, block, hex.data()), "readblock_h");
    std::array<uint8_t, kBlockSize> bytes{};
    bytes_of(hex.data(), bytes.data());
    return bytes;
}

void write_block_bytes(int32_t mode, int32_t block, const uint8_t* data) {
    const std::string hex = hex_of(data, kBlockSize);
    check(writeblock_h(mode, block, hex.c_str()), "writeblock_h");
}

// Loads a sector's key and runs op; a refused key gets the usual hint.
template <class Operation>
void with_sector_key(const Keys& keys, int32_t sector, const protocol::Key& public_key, Operation op) {
    try {
        load_key(keys.mode(), sector, sector_key(keys, sector, public_key));
        op();
    } catch (CommandFailure& f) {
        add_auth_hint(f.problem, sector, keys.mode(), keys);
        throw;
    }
}

protocol::MadDecoded read_directory(const Keys& keys) {
    std::array<uint8_t, protocol::kSectorSize> sector{};
    with_sector_key(keys, 0, protocol::kMadKeyA, [&] {
        for (int32_t b = 0; b < kBlocksPerSector; ++b) {
            const auto block = read_block_bytes(keys.mode(), b);
            std::copy(block.begin(), block.end(), sector.begin() + b * kBlockSize);
        }
    });
    return protocol::mad_decode(sector);
}

// ---- mad ------------------------------------------------------------------

Report run_mad(Connection& c, const Keys& keys) {
    const std::string serial = c.card();
    const protocol::MadDecoded mad = read_directory(keys);
    Report r;
    r.json["serial"] = serial;
    r.json["directory"] = directory_json(mad);
    r.text = "card " + serial + "\n" + directory_text(mad);
    if (mad.reason != Reason::ok) r.exit_code = kExitFailure;
    return r;
}

// ---- ndef read and write ----------------------------------------------------

// The NDEF sectors of a valid directory; a failure otherwise.
std::vector<int> ndef_sectors_of(const protocol::MadDecoded& mad) {
    if (mad.reason != Reason::ok) layout_failure("the directory of sector 0", mad.reason);
    std::vector<int> sectors = protocol::ndef_sectors(mad.aids);
    if (sectors.empty()) {
        Problem p;
        p.message = "the directory gives no sector to NDEF (E103)";
        throw CommandFailure(p);
    }
    return sectors;
}

std::vector<uint8_t> read_area(const Keys& keys, const std::vector<int>& sectors) {
    std::vector<uint8_t> area;
    for (const int s : sectors)
        with_sector_key(keys, s, protocol::kNdefKeyA, [&] {
            for (int32_t b = 0; b < kDataBlocks; ++b) {
                const auto block = read_block_bytes(keys.mode(), s * kBlocksPerSector + b);
                area.insert(area.end(), block.begin(), block.end());
            }
        });
    return area;
}

struct NdefReadArgs {
    KeyOptions keys;
    std::string output;
};

Report run_ndef_read(Connection& c, const NdefReadArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    const std::vector<int> sectors = ndef_sectors_of(read_directory(keys));
    const std::vector<uint8_t> area = read_area(keys, sectors);
    const protocol::TlvDecoded tlv = protocol::tlv_decode(area);
    if (tlv.reason != Reason::ok) layout_failure("the NDEF area", tlv.reason);
    const protocol::RecordsDecoded d = protocol::records_decode(tlv.message);
    if (d.reason != Reason::ok) layout_failure("the NDEF message", d.reason);
    Report r;
    r.json["serial"] = serial;
    r.json["sectors"] = sectors;
    r.json["message"] = hex_of(tlv.message.data(), tlv.message.size());
    Json records = Json::array();
    r.text = "card " + serial + "\nNDEF message of " + std::to_string(tlv.message.size()) + " bytes, " +
             std::to_string(d.records.size()) + " record" + (d.records.size() == 1 ? "" : "s") + "\n";
    for (std::size_t i = 0; i < d.records.size(); ++i) {
        auto [text, json] = record_view(d.records[i]);
        r.text += "  " + std::to_string(i + 1) + ": " + text + "\n";
        records.push_back(json);
    }
    r.json["records"] = records;
    if (!a.output.empty()) {
        const std::vector<uint8_t> message(tlv.message.begin(), tlv.message.end());
        if (const std::string failure = write_private_file(a.output, message); !failure.empty())
            usage_failure("cannot write " + a.output + ": " + failure);
        r.json["output"] = a.output;
        r.text += "message written to " + a.output + "\n";
    }
    return r;
}

struct NdefWriteArgs {
    KeyOptions keys;
    std::string uri, text, language = "en", message_file;
    std::vector<uint8_t> message;  // made when the command is chosen
};

std::vector<uint8_t> read_message_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage_failure("cannot read the message file " + path);
    std::vector<uint8_t> bytes;
    char c;
    while (bytes.size() <= protocol::kNdefAreaMax && in.get(c)) bytes.push_back(static_cast<uint8_t>(c));
    if (bytes.size() > protocol::kNdefAreaMax) usage_failure("the message in " + path + " is longer than a card holds");
    const protocol::RecordsDecoded d = protocol::records_decode(bytes);
    if (d.reason != Reason::ok) usage_failure(path + " is not an NDEF message: " + std::string(protocol::reason_text(d.reason)));
    return bytes;
}

std::vector<uint8_t> message_of(const NdefWriteArgs& a) {
    const int given = !a.uri.empty() + !a.text.empty() + !a.message_file.empty();
    if (given != 1) usage_failure("ndef write: give one of --uri, --text and --message");
    if (!a.message_file.empty()) return read_message_file(a.message_file);
    std::vector<uint8_t> payload, message;
    std::string_view type = protocol::kTypeUri;
    if (!a.uri.empty()) {
        payload = protocol::uri_payload(a.uri);
    } else {
        type = protocol::kTypeText;
        if (const Reason r = protocol::text_payload(a.language, a.text, payload); r != Reason::ok)
            usage_failure("ndef write --text: " + std::string(protocol::reason_text(r)));
    }
    const std::span<const uint8_t> type_bytes(reinterpret_cast<const uint8_t*>(type.data()), type.size());
    protocol::record_append(message, protocol::kTnfWellKnown, type_bytes, {}, payload);
    return message;
}

Report run_ndef_write(Connection& c, const NdefWriteArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    const std::vector<int> sectors = ndef_sectors_of(read_directory(keys));
    std::vector<uint8_t> area;
    if (const Reason r = protocol::tlv_encode(a.message, sectors.size() * protocol::kSectorDataSize, area); r != Reason::ok)
        layout_failure("the message for " + std::to_string(sectors.size()) + " NDEF sectors", r);
    const std::size_t used = area.size() / protocol::kSectorDataSize;
    for (std::size_t i = 0; i < used; ++i)
        with_sector_key(keys, sectors[i], protocol::kNdefKeyA, [&] {
            for (int32_t b = 0; b < kDataBlocks; ++b) {
                const int32_t block = sectors[i] * kBlocksPerSector + b;
                const uint8_t* data = area.data() + (i * kDataBlocks + static_cast<std::size_t>(b)) * kBlockSize;
                write_block_bytes(keys.mode(), block, data);
                if (!std::equal(data, data + kBlockSize, read_block_bytes(keys.mode(), block).begin())) {
                    Problem p;
                    p.message = "block " + std::to_string(block) + " reads back other than written";
                    throw CommandFailure(p);
                }
            }
        });
    Report r;
    r.json["serial"] = serial;
    r.json["message"] = hex_of(a.message.data(), a.message.size());
    r.json["sectors"] = std::vector<int>(sectors.begin(), sectors.begin() + static_cast<std::ptrdiff_t>(used));
    r.text = "NDEF message of " + std::to_string(a.message.size()) + " bytes written to sector" +
             (used == 1 ? " " : "s ");
    for (std::size_t i = 0; i < used; ++i) r.text += (i ? ", " : "") + std::to_string(sectors[i]);
    r.text += " of card " + serial + ", every block read back\n";
    return r;
}

// ---- value and access -------------------------------------------------------

struct ValueArgs {
    int32_t value = 0;
    int32_t address = 0;
    std::string block;
};

Report run_value_encode(const ValueArgs& a) {
    const protocol::BlockBytes block = protocol::value_encode(a.value, static_cast<uint8_t>(a.address));
    Report r;
    r.json["value"] = a.value;
    r.json["address"] = a.address;
    r.json["block"] = hex_of(block.data(), block.size());
    r.text = grouped(r.json["block"], 8) + "\n";
    return r;
}

Report run_value_decode(const ValueArgs& a) {
    protocol::BlockBytes block{};
    bytes_of(a.block, block.data());
    if (const Reason reason = protocol::value_check(block); reason != Reason::ok) layout_failure("value decode", reason);
    Report r;
    r.json["value"] = *protocol::value_decode(block);
    r.json["address"] = block[protocol::kValueAddressOffset];
    r.text = "value " + std::to_string(*protocol::value_decode(block)) + ", address " +
             std::to_string(block[protocol::kValueAddressOffset]) + "\n";
    return r;
}

struct AccessArgs {
    std::vector<std::string> conditions;
    std::string bytes;
};

// A condition as its number 0..7 or its bits C1C2C3 ("011").
uint8_t condition_of(const std::string& word) {
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '7') return static_cast<uint8_t>(word[0] - '0');
    if (word.size() == 3 && std::all_of(word.begin(), word.end(), [](char ch) { return ch == '0' || ch == '1'; }))
        return static_cast<uint8_t>((word[0] - '0') << 2 | (word[1] - '0') << 1 | (word[2] - '0'));
    usage_failure("access encode: a condition is a number 0 to 7 or three bits C1C2C3, not \"" + word + "\"");
}

// The rights of each block of a sector, by its place in the sector (the
// manufacturer block of sector 0 aside).
std::vector<std::string> rights_lines(const protocol::Conditions& conditions) {
    std::vector<std::string> lines;
    for (std::size_t n = 0; n < kConditionCount; ++n) {
        const int c = conditions[n];
        const std::string bits = {static_cast<char>('0' + (c >> 2 & 1)), static_cast<char>('0' + (c >> 1 & 1)),
                                  static_cast<char>('0' + (c & 1))};
        const bool trailer = n + 1 == kConditionCount;
        lines.push_back((trailer ? std::string("trailer") : "data block " + std::to_string(n)) + " [" + bits +
                        "]: " + (trailer ? trailer_words(c) : data_block_words(c)));
    }
    return lines;
}

Report access_report(const protocol::AccessBytes& bytes) {
    const protocol::DecodedAccess d = protocol::access_decode(bytes.data());
    Report r;
    r.json["access"] = hex_of(bytes.data(), bytes.size());
    r.json["conditions"] = std::vector<int>(d.conditions.begin(), d.conditions.end());
    r.json["rights"] = rights_lines(d.conditions);
    r.text = "access bytes " + r.json["access"].get<std::string>() + "\n";
    for (const std::string& line : rights_lines(d.conditions)) r.text += "  " + line + "\n";
    return r;
}

Report run_access_encode(const AccessArgs& a) {
    protocol::Conditions conditions{};
    for (std::size_t n = 0; n < kConditionCount; ++n) conditions[n] = condition_of(a.conditions[n]);
    return access_report(protocol::access_encode(conditions));
}

Report run_access_decode(const AccessArgs& a) {
    protocol::AccessBytes bytes{};
    bytes_of(a.bytes, bytes.data());
    if (!protocol::access_decode(bytes.data()).valid) layout_failure("access decode", Reason::access_inverted);
    return access_report(bytes);
}

void register_ndef(Registry& r, bool stdin_free) {
    Command& ndef = r.add("ndef", "read or write the NDEF message of the card's NDEF sectors");
    ndef.require_subcommand();
    auto keys = std::make_shared<Keys>();

    auto read_args = std::make_shared<NdefReadArgs>();
    Command& read = ndef.subcommand("read", "show the records of the NDEF message");
    add_key_options(read, read_args->keys, "sector 0 and the NDEF sectors (default: their public keys A)");
    read.option("--output", read_args->output, "also write the raw message to this file").check(not_empty("a file name"));
    r.on(read, "ndef read", [read_args, keys](Connection& c) { return run_ndef_read(c, *read_args, *keys); },
         [read_args, keys, stdin_free] { *keys = Keys::resolve(read_args->keys, stdin_free); });

    auto write_args = std::make_shared<NdefWriteArgs>();
    Command& write = ndef.subcommand("write", "write a URI or text record, or a message from a file");
    write.option("--uri", write_args->uri, "a URI record of this URI");
    write.option("--text", write_args->text, "a text record of this text (UTF-8)");
    write.option("--lang", write_args->language, "the text record's language (default en)");
    write.option("--message", write_args->message_file, "the raw NDEF message in this file").check(not_empty("a file name"));
    add_key_options(write, write_args->keys, "sector 0 and the NDEF sectors (default: their public keys A)");
    r.on(write, "ndef write", [write_args, keys](Connection& c) { return run_ndef_write(c, *write_args, *keys); },
         [write_args, keys, stdin_free] {
             write_args->message = message_of(*write_args);
             *keys = Keys::resolve(write_args->keys, stdin_free);
         });
}

void register_codecs(Registry& r) {
    Command& value = r.add("value", "make or read a value block (no card needed)");
    value.require_subcommand();
    auto value_args = std::make_shared<ValueArgs>();
    Command& vencode = value.subcommand("encode", "the 16 bytes of a value block");
    vencode.option("VALUE", value_args->value, "a signed 32-bit value").required().check(whole_number(INT32_MIN, INT32_MAX));
    vencode.option("--address", value_args->address, "the address byte (default 0)").check(whole_number(0, 255));
    r.on(vencode, "value encode", [value_args](Connection&) { return run_value_encode(*value_args); });
    Command& vdecode = value.subcommand("decode", "the value and address of a value block, every copy checked");
    vdecode.option("HEX", value_args->block, "16 bytes as 32 hex digits").required();
    r.on(vdecode, "value decode", [value_args](Connection&) { return run_value_decode(*value_args); },
         [value_args] { value_args->block = hex_argument(value_args->block, "HEX", kBlockHexSize); });

    Command& access = r.add("access", "make or read a trailer's access bytes (no card needed)");
    access.require_subcommand();
    auto access_args = std::make_shared<AccessArgs>();
    Command& aencode = access.subcommand("encode", "the access bytes of the conditions of blocks 0, 1, 2 and the trailer");
    aencode.option("CONDITION", access_args->conditions, "four conditions, each 0 to 7 or bits C1C2C3")
        .required()
        .expected(kConditionCount, kConditionCount);
    r.on(aencode, "access encode", [access_args](Connection&) { return run_access_encode(*access_args); },
         [access_args] {
             for (const std::string& w : access_args->conditions) condition_of(w);
         });
    Command& adecode = access.subcommand("decode", "the conditions of three access bytes, in words");
    adecode.option("HEX", access_args->bytes, "the three access bytes as 6 hex digits").required();
    r.on(adecode, "access decode", [access_args](Connection&) { return run_access_decode(*access_args); },
         [access_args] { access_args->bytes = hex_argument(access_args->bytes, "HEX", 2 * protocol::kAccessBytes); });
}

}  // namespace
}  // namespace layouts

void register_layout_commands(Registry& r) {
    const bool stdin_free = r.stdin_free();
    auto keys = std::make_shared<Keys>();
    auto mad_keys = std::make_shared<KeyOptions>();
    Command& mad = r.add("mad", "show the application directory of sector 0: each sector's application");
    add_key_options(mad, *mad_keys, "sector 0 (default: the directory's public key A)");
    r.on(mad, "mad", [keys](Connection& c) { return layouts::run_mad(c, *keys); },
         [mad_keys, keys, stdin_free] { *keys = Keys::resolve(*mad_keys, stdin_free); });
    layouts::register_ndef(r, stdin_free);
    layouts::register_codecs(r);
}

}  // namespace icrw::tool
