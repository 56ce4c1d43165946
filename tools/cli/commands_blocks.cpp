// Sector keys and data blocks: read, write, dump, restore, writekey.
//
// Every block command opens the card, loads the key its options name for
// the sector (the reader keeps a key slot per key mode and sector, and
// checks it on every access), and names the sector and key number when the
// card refuses it. Trailers are shown decoded, their keys masked: key A
// always reads as zeros, and key B, where readable, is still a secret.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>

#include "common/access.h"
#include "common/arguments.h"
#include "cli/commands.h"
#include "common/report.h"
#include "icrw/icrw.h"
#include "common/keys.h"
#include "common/platform.h"
#include "common/progress.h"
#include "protocol/access.h"

namespace icrw::tool {

namespace {

constexpr int32_t kLastBlock = kBlocks - 1;
using protocol::kAccessBytes;
using protocol::kAccessOffset;
using protocol::kGpbOffset;
using protocol::kKeyBOffset;

int32_t other_mode(int32_t mode) { return mode == kKeyA ? kKeyB : kKeyA; }

// Runs a block operation after loading the sector's key, and adds the
// sector and key number to a refused authentication.
template <class Operation>
void authenticated(const Keys& keys, int32_t mode, int32_t sector, Operation op) {
    try {
        if (const auto key = keys.key(mode, sector)) load_key(mode, sector, *key);
        op();
    } catch (CommandFailure& f) {
        add_auth_hint(f.problem, sector, mode, keys);
        throw;
    }
}

std::string read_block_hex(int32_t mode, int32_t block) {
    std::array<char, kBlockHexSize + 1> data{};
    check(readblock_h(mode, block, data.data()), "readblock_h");
    return data.data();
}

// A trailer's bytes from its hex text (checked by the caller).
std::array<uint8_t, kBlockSize> trailer_bytes(const std::string& hex) {
    std::array<uint8_t, kBlockSize> bytes{};
    bytes_of(hex, bytes.data());
    return bytes;
}

// A trailer for people: keys masked, access bytes and GPB, the conditions.
struct TrailerView {
    std::string text;       // "key A ************  access FF0780  GPB 69  key B ************"
    std::vector<std::string> conditions;
    Json json;
};

TrailerView trailer_view(const std::string& hex, int32_t sector) {
    const std::array<uint8_t, kBlockSize> bytes = trailer_bytes(hex);
    const std::string masked = protocol::masked_trailer(hex).data();
    const auto field = [&masked](std::size_t offset, std::size_t size) { return masked.substr(2 * offset, 2 * size); };
    TrailerView v;
    const std::string access = field(kAccessOffset, kAccessBytes);
    const std::string gpb = field(kGpbOffset, 1);
    v.text = "key A " + field(protocol::kKeyAOffset, protocol::kKeySize) + "  access " + access + "  GPB " + gpb +
             "  key B " + field(kKeyBOffset, protocol::kKeySize);
    v.conditions = access_lines(bytes.data(), sector);
    v.json = {{"access", access},
              {"gpb", gpb},
              {"valid", protocol::access_bits_consistent(bytes)},
              {"conditions", v.conditions}};
    return v;
}

// ---- read and write -----------------------------------------------------

struct BlockArgs {
    int32_t block = 0;
    std::string data;
    KeyOptions keys;
};

Report run_read(Connection& c, const BlockArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    std::string data;
    authenticated(keys, keys.mode(), sector_of(a.block), [&] { data = read_block_hex(keys.mode(), a.block); });
    Report r;
    r.json["serial"] = serial;
    r.json["block"] = a.block;
    if (is_trailer_block(a.block)) {
        const TrailerView v = trailer_view(data, sector_of(a.block));
        r.json["trailer"] = v.json;
        r.text = "block " + std::to_string(a.block) + " (trailer): " + v.text + "\n";
        for (const std::string& line : v.conditions) r.text += "  " + line + "\n";
    } else {
        r.json["data"] = data;
        r.text = "block " + std::to_string(a.block) + ": " + grouped(data, 8) + "\n";
    }
    return r;
}

Report run_write(Connection& c, const BlockArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    authenticated(keys, keys.mode(), sector_of(a.block),
                  [&] { check(writeblock_h(keys.mode(), a.block, a.data.c_str()), "writeblock_h"); });
    Report r;
    r.json["serial"] = serial;
    r.json["block"] = a.block;
    r.json["data"] = a.data;
    r.text = "block " + std::to_string(a.block) + " written: " + grouped(a.data, 8) + "\n";
    return r;
}

// ---- dump ---------------------------------------------------------------

// One block of a dump: its 16 bytes, or why the card did not give them.
struct BlockRead {
    bool read = false;
    int32_t mode = kKeyA;   // the key mode that read it
    std::string hex;
    Problem problem;        // when not read
};

struct SectorRead {
    int32_t sector = 0;
    std::array<BlockRead, kBlocksPerSector> blocks;
    bool complete() const {
        return std::all_of(blocks.begin(), blocks.end(), [](const BlockRead& b) { return b.read; });
    }
};

// Where a key mode was refused for the whole sector, a later mode's reason
// (the access bits, say) says more about a block than the refused key.
void keep_reason(BlockRead& block, const Problem& p) {
    if (block.problem.message.empty() || block.problem.error_number == kAuthFailedError) block.problem = p;
}

// Reads every block of a sector that the card gives, with the key mode
// chosen and then, from a key file, the other one for the blocks still
// missing. A refused block is marked with the card's reason and the next
// block is tried: access bits may lock one block and leave the others
// readable. A refused key is refused for every block of the sector. A link
// failure ends the dump.
SectorRead read_sector(const Keys& keys, int32_t sector) {
    SectorRead s;
    s.sector = sector;
    std::vector<int32_t> modes = {keys.mode()};
    if (keys.per_sector() && keys.key(other_mode(keys.mode()), sector)) modes.push_back(other_mode(keys.mode()));
    for (const int32_t mode : modes) {
        try {
            if (const auto key = keys.key(mode, sector)) load_key(mode, sector, *key);
            for (int32_t b = 0; b < kBlocksPerSector; ++b) {
                BlockRead& block = s.blocks[static_cast<std::size_t>(b)];
                if (block.read) continue;
                try {
                    block.hex = read_block_hex(mode, sector * kBlocksPerSector + b);
                    block.read = true;
                    block.mode = mode;
                } catch (const CommandFailure& f) {
                    if (f.problem.exit_code == kExitLink || f.problem.error_number == kAuthFailedError) throw;
                    keep_reason(block, f.problem);
                }
            }
        } catch (CommandFailure& f) {
            if (f.problem.exit_code == kExitLink) throw;
            if (f.problem.error_number == kAuthFailedError) f.problem.hint = auth_hint(sector, mode, keys);
            for (BlockRead& block : s.blocks)
                if (!block.read) keep_reason(block, f.problem);
        }
        if (s.complete()) break;
    }
    return s;
}

std::vector<int32_t> missing_blocks(const std::vector<SectorRead>& sectors) {
    std::vector<int32_t> missing;
    for (const SectorRead& s : sectors)
        for (int32_t b = 0; b < kBlocksPerSector; ++b)
            if (!s.blocks[static_cast<std::size_t>(b)].read) missing.push_back(s.sector * kBlocksPerSector + b);
    return missing;
}

// "24, 28-30": block numbers in order, runs as ranges.
std::string block_list(const std::vector<int32_t>& blocks) {
    std::string text;
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i;
        while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
        text += (text.empty() ? "" : ", ") + std::to_string(blocks[i]) +
                (j > i ? "-" + std::to_string(blocks[j]) : std::string());
        i = j + 1;
    }
    return text;
}

// The card image: the blocks as read, zeros for those missing, with the
// keys known from the key options in the trailers read (key A reads as
// zeros from the card).
std::vector<uint8_t> card_image(const std::vector<SectorRead>& sectors, const Keys& keys) {
    std::vector<uint8_t> image(kCardImageSize, 0);
    for (const SectorRead& s : sectors) {
        uint8_t* at = image.data() + static_cast<std::size_t>(s.sector) * kBlocksPerSector * kBlockSize;
        for (std::size_t b = 0; b < kBlocksPerSector; ++b)
            if (s.blocks[b].read) bytes_of(s.blocks[b].hex, at + b * kBlockSize);
        const BlockRead& trailer = s.blocks[kBlocksPerSector - 1];
        if (!trailer.read) continue;
        uint8_t* trailer_bytes = image.data() + static_cast<std::size_t>(trailer_of(s.sector)) * kBlockSize;
        if (const auto a = keys.key(kKeyA, s.sector); a && (keys.per_sector() || trailer.mode == kKeyA))
            bytes_of(*a, trailer_bytes + protocol::kKeyAOffset);
        if (const auto b = keys.key(kKeyB, s.sector); b && (keys.per_sector() || trailer.mode == kKeyB))
            bytes_of(*b, trailer_bytes + kKeyBOffset);
    }
    return image;
}

void write_image(const std::string& path, const std::vector<uint8_t>& image) {
    // The image holds keys: written owner-only beside the target and
    // renamed over it, so that a failure never leaves half an image under
    // the name and no link planted there is written through.
    if (const std::string failure = write_private_file(path, image); !failure.empty())
        usage_failure("cannot write the card image " + path + ": " + failure);
}

struct DumpArgs {
    KeyOptions keys;
    std::string output;
    bool partial = false;
};

// "not read: MESSAGE (error N: ENGLISH, reader status XX)".
std::string reason_text(const Problem& p) {
    std::string text = "not read: " + p.message;
    if (p.error_number == 0) return text;
    text += " (error " + std::to_string(p.error_number);
    if (!p.english.empty()) text += ": " + p.english;
    if (p.reader_status >= 0) {
        char status[32];
        std::snprintf(status, sizeof status, ", reader status %02X", static_cast<unsigned>(p.reader_status & 0xFF));
        text += status;
    }
    return text + ")";
}

// A sector whose four blocks were refused for one reason (its key) is one
// line; otherwise each block has its own.
bool refused_whole(const SectorRead& s) {
    const Problem& first = s.blocks[0].problem;
    return std::all_of(s.blocks.begin(), s.blocks.end(), [&](const BlockRead& b) {
        return !b.read && b.problem.message == first.message && b.problem.error_number == first.error_number &&
               b.problem.reader_status == first.reader_status;
    });
}

std::string sector_text(const SectorRead& s) {
    std::string text;
    char head[32];
    const int32_t first = s.sector * kBlocksPerSector;
    if (refused_whole(s)) {
        std::snprintf(head, sizeof head, "%6d %5s  ", s.sector,
                      (std::to_string(first) + "-" + std::to_string(first + kBlocksPerSector - 1)).c_str());
        text += head + reason_text(s.blocks[0].problem) + "\n";
    } else {
        for (int32_t b = 0; b < kBlocksPerSector; ++b) {
            const int32_t block = first + b;
            const std::string number = b == 0 ? std::to_string(s.sector) : "";
            std::snprintf(head, sizeof head, "%6s %5d  ", number.c_str(), block);
            const BlockRead& r = s.blocks[static_cast<std::size_t>(b)];
            if (!r.read) {
                text += head + reason_text(r.problem) + "\n";
            } else if (!is_trailer_block(block)) {
                text += head + grouped(r.hex, 8) + "\n";
            } else {
                const TrailerView v = trailer_view(r.hex, s.sector);
                text += head + v.text + "\n";
                for (const std::string& line : v.conditions) text += std::string(15, ' ') + line + "\n";
            }
        }
    }
    // What to do about a refused key, once for the sector.
    for (const BlockRead& r : s.blocks)
        if (!r.read && !r.problem.hint.empty()) return text + std::string(15, ' ') + r.problem.hint + "\n";
    return text;
}

Json sector_json(const SectorRead& s) {
    Json blocks = Json::array();
    for (int32_t b = 0; b < kBlocksPerSector; ++b) {
        const BlockRead& r = s.blocks[static_cast<std::size_t>(b)];
        const int32_t block = s.sector * kBlocksPerSector + b;
        Json j = {{"block", block}, {"read", r.read}};
        if (!r.read) {
            j["failure"] = problem_json(r.problem);
        } else {
            j["key"] = r.mode == kKeyB ? "B" : "A";
            if (is_trailer_block(block))
                j["trailer"] = trailer_view(r.hex, s.sector).json;
            else
                j["data"] = r.hex;
        }
        blocks.push_back(j);
    }
    return {{"sector", s.sector}, {"complete", s.complete()}, {"blocks", blocks}};
}

Report run_dump(Connection& c, const DumpArgs& a, const Keys& keys, bool progress_wanted) {
    const std::string serial = c.card();
    Progress progress(progress_wanted);
    std::vector<SectorRead> sectors;
    for (int32_t sector = 0; sector < kSectors; ++sector) {
        progress.update("reading sector " + std::to_string(sector + 1) + " of " + std::to_string(kSectors));
        sectors.push_back(read_sector(keys, sector));
    }
    progress.done();
    const std::vector<int32_t> missing = missing_blocks(sectors);
    // An image with holes is written only when asked for: restored, it
    // would put zeros where the card holds data.
    const bool write = !a.output.empty() && (missing.empty() || a.partial);
    if (write) write_image(a.output, card_image(sectors, keys));

    Report r;
    Json rows = Json::array();
    r.text = "card " + serial + "\nsector block  data\n";
    for (const SectorRead& s : sectors) {
        rows.push_back(sector_json(s));
        r.text += sector_text(s);
    }
    r.json["serial"] = serial;
    r.json["complete"] = missing.empty();
    r.json["missing"] = missing;
    r.json["sectors"] = rows;
    if (!a.output.empty()) {
        r.json["output"] = a.output;
        r.json["written"] = write;
    }
    const std::string list = block_list(missing);
    if (!missing.empty())
        r.text += std::to_string(missing.size()) + " of " + std::to_string(kBlocks) +
                  " blocks could not be read: " + list + "\n";
    if (write && missing.empty()) r.text += "card image written to " + a.output + "\n";
    if (write && !missing.empty())
        r.text += "card image written to " + a.output + ", with zeros in place of blocks " + list + "\n";
    if (!a.output.empty() && !write)
        r.text += "the card image was not written: blocks " + list +
                  " are missing; --partial writes it with zeros in their place\n";
    if (!missing.empty()) r.exit_code = kExitPartial;
    return r;
}

// ---- restore and writekey -------------------------------------------------

struct RestoreArgs {
    std::string image;
    KeyOptions keys;
    bool trailers = false;
    bool yes = false;
    bool force = false;
};

std::string trailer_hex(const std::vector<uint8_t>& image, int32_t sector) {
    return hex_of(image.data() + static_cast<std::size_t>(trailer_of(sector)) * kBlockSize, kBlockSize);
}

// Refuses access bytes whose inverted copies do not match: they would
// make the sector unusable for good.
void check_access_bits(const std::string& trailer, const std::string& where, bool force) {
    if (force || protocol::access_bits_consistent(trailer_bytes(trailer))) return;
    usage_failure(where + ": the access bits " + trailer.substr(2 * kAccessOffset, 2 * kAccessBytes) +
                  " do not match their inverted copies, which would make the sector unusable for good; "
                  "--force writes them anyway");
}

void confirm_trailers(const RestoreArgs& a, bool stdin_free) {
    if (a.yes) return;
    if (!stdin_free || !stdin_is_terminal())
        usage_failure("--trailers rewrites the keys and access bits of every sector: confirm with --yes");
    std::fprintf(stderr, "restore rewrites the keys and access bits of all 16 sectors. Type yes to go on: ");
    std::string answer;
    if (!std::getline(std::cin, answer) || answer != "yes") usage_failure("the trailers were not confirmed");
}

Report run_restore(Connection& c, const RestoreArgs& a, const Keys& given, bool progress_wanted) {
    const std::vector<uint8_t> image = read_secret_file(a.image, "card image", kCardImageSize);
    if (image.size() != kCardImageSize)
        usage_failure("the card image " + a.image + " holds " + std::to_string(image.size()) +
                      " bytes, not 1024");
    if (a.trailers)
        for (int32_t s = 0; s < kSectors; ++s)
            check_access_bits(trailer_hex(image, s), a.image + " sector " + std::to_string(s), a.force);
    // Without key options, the keys are those the image's trailers carry.
    const Keys keys = given.any() ? given : Keys::of_file(keys_of_image(image), "the image " + a.image, given.mode());
    const std::string serial = c.card();
    Progress progress(progress_wanted);
    int blocks = 0;
    int trailers = 0;
    for (int32_t s = 0; s < kSectors; ++s) {
        progress.update("writing sector " + std::to_string(s + 1) + " of " + std::to_string(kSectors));
        authenticated(keys, keys.mode(), s, [&] {
            for (int32_t b = 0; b < kBlocksPerSector - 1; ++b) {
                const int32_t block = s * kBlocksPerSector + b;
                if (block == 0) continue;  // the manufacturer block cannot be written
                const std::string hex = hex_of(image.data() + static_cast<std::size_t>(block) * kBlockSize, kBlockSize);
                check(writeblock_h(keys.mode(), block, hex.c_str()), "writeblock_h");
                ++blocks;
            }
            if (a.trailers) {
                check(writekey_h(keys.mode(), s, trailer_hex(image, s).c_str()), "writekey_h");
                ++trailers;
            }
        });
    }
    progress.done();
    Report r;
    r.json["serial"] = serial;
    r.json["image"] = a.image;
    r.json["blocks"] = blocks;
    r.json["trailers"] = trailers;
    r.text = "restored " + std::to_string(blocks) + " data blocks" +
             (a.trailers ? " and " + std::to_string(trailers) + " trailers" : std::string()) + " from " + a.image +
             " onto card " + serial + "\n";
    return r;
}

struct WritekeyArgs {
    int32_t sector = 0;
    std::string source;     // "-" for standard input, or a file
    std::string trailer;
    KeyOptions keys;
    bool force = false;
};

constexpr std::size_t kTrailerFileLimit = 4096;

// The trailer from its file: 32 hex digits, blanks and line ends aside.
std::string trailer_of_file(const std::string& path) {
    const std::vector<uint8_t> bytes = read_secret_file(path, "trailer file", kTrailerFileLimit, kTrailerOnCommandLine);
    std::string text;
    for (const uint8_t c : bytes)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text += static_cast<char>(c);
    return secret_hex_argument(text, "the trailer in " + path, kBlockHexSize);
}

void prepare_writekey(WritekeyArgs& a, bool stdin_free) {
    if (a.source == "-") {
        if (!stdin_free) usage_failure("TRAILER - cannot read standard input here: it holds the commands");
        a.trailer = secret_hex_argument(read_secret_input("trailer (32 hex digits, not shown): ", "trailer"),
                                        "the trailer on standard input", kBlockHexSize);
    } else {
        a.trailer = trailer_of_file(a.source);
    }
    check_access_bits(a.trailer, "writekey", a.force);
}

Report run_writekey(Connection& c, const WritekeyArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    authenticated(keys, keys.mode(), a.sector,
                  [&] { check(writekey_h(keys.mode(), a.sector, a.trailer.c_str()), "writekey_h"); });
    const TrailerView v = trailer_view(a.trailer, a.sector);
    Report r;
    r.json["serial"] = serial;
    r.json["sector"] = a.sector;
    r.json["trailer"] = v.json;
    r.text = "sector " + std::to_string(a.sector) + " trailer written: " + v.text + "\n";
    for (const std::string& line : v.conditions) r.text += "  " + line + "\n";
    return r;
}

void add_block_argument(Command& command, int32_t& block) {
    command.option("BLOCK", block, "block number, 0 to 63").required().check(whole_number(0, kLastBlock));
}

}  // namespace

void register_block_commands(Registry& r) {
    const bool stdin_free = r.stdin_free();
    const GlobalOptions* o = &r.options;
    // Keys are resolved when the command is chosen: --key - reads standard
    // input before the reader opens.
    auto keys = std::make_shared<Keys>();

    auto read_args = std::make_shared<BlockArgs>();
    Command& read = r.add("read", "read one block (a trailer is shown decoded, keys masked)");
    add_block_argument(read, read_args->block);
    add_key_options(read, read_args->keys, "the block's sector");
    r.on(read, "read", [read_args, keys](Connection& c) { return run_read(c, *read_args, *keys); },
         [read_args, keys, stdin_free] { *keys = Keys::resolve(read_args->keys, stdin_free); });

    auto write_args = std::make_shared<BlockArgs>();
    Command& write = r.add("write", "write one block (not a sector trailer: see writekey)");
    add_block_argument(write, write_args->block);
    write.option("HEX", write_args->data, "16 bytes as 32 hex digits").required();
    add_key_options(write, write_args->keys, "the block's sector");
    r.on(write, "write", [write_args, keys](Connection& c) { return run_write(c, *write_args, *keys); },
         [write_args, keys, stdin_free] {
             // A trailer's bytes are keys: block data are never quoted.
             write_args->data = secret_hex_argument(write_args->data, "HEX", kBlockHexSize);
             *keys = Keys::resolve(write_args->keys, stdin_free);
         });

    auto dump_args = std::make_shared<DumpArgs>();
    Command& dump = r.add("dump", "read the whole card, block by block");
    add_key_options(dump, dump_args->keys, "every sector");
    dump.option("--output", dump_args->output, "also write the raw 1024-byte card image to this file")
        .check(not_empty("a file name"));
    dump.flag("--partial", dump_args->partial,
              "with --output: write the image even with blocks that could not be read, zeros in their place");
    r.on(dump, "dump", [dump_args, keys, o](Connection& c) { return run_dump(c, *dump_args, *keys, !o->json); },
         [dump_args, keys, stdin_free] {
             if (dump_args->partial && dump_args->output.empty())
                 usage_failure("dump: --partial is about the image: it needs --output FILE");
             *keys = Keys::resolve(dump_args->keys, stdin_free);
         });

    auto restore_args = std::make_shared<RestoreArgs>();
    Command& restore = r.add("restore", "write a 1024-byte card image onto the card (data blocks only)");
    restore.option("IMAGE", restore_args->image, "the card image, as dump --output writes it").required();
    add_key_options(restore, restore_args->keys, "every sector (default: the keys in the image's trailers)");
    restore.flag("--trailers", restore_args->trailers, "also write the trailers: keys and access bits");
    restore.flag("--yes", restore_args->yes, "confirm --trailers without asking");
    restore.flag("--force", restore_args->force, "write access bits whose inverted copies do not match");
    r.on(restore, "restore",
         [restore_args, keys, o](Connection& c) { return run_restore(c, *restore_args, *keys, !o->json); },
         [restore_args, keys, stdin_free] {
             *keys = Keys::resolve(restore_args->keys, stdin_free);
             if (restore_args->trailers) confirm_trailers(*restore_args, stdin_free);
         });

    auto wk = std::make_shared<WritekeyArgs>();
    Command& writekey = r.add("writekey", "rewrite a sector's trailer: keys and access bits");
    writekey.option("SECTOR", wk->sector, "sector number, 0 to 15").required().check(whole_number(0, kSectors - 1));
    writekey.option("TRAILER", wk->source,
                         "- to read the new trailer (key A, access bits, GPB, key B as 32 hex digits) from standard input, "
                         "or a file that holds it and only you may read")
        .required()
        .check(not_empty("- or a file name"));
    writekey.flag("--force", wk->force, "write access bits whose inverted copies do not match");
    add_key_options(writekey, wk->keys, "the sector (its current key)");
    r.on(writekey, "writekey", [wk, keys](Connection& c) { return run_writekey(c, *wk, *keys); },
         [wk, keys, stdin_free] {
             if (wk->source == "-" && wk->keys.key == "-")
                 usage_failure("the trailer and the key cannot both come from standard input: "
                               "give the key with --keys FILE, ICRW_KEY or ICRW_KEYS");
             *keys = Keys::resolve(wk->keys, stdin_free);
             prepare_writekey(*wk, stdin_free);
         });
}

}  // namespace icrw::tool
