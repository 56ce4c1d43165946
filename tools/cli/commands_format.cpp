// icrw format: a card with its transport keys made a directory card,
// optionally with an empty NDEF area, in a way that cannot half-happen
// unseen.
//
// It reads first (every sector it will write must open with the current
// keys, or nothing is written), says what it will write, asks once (or
// --yes; --dry-run stops there), writes the data blocks before any trailer
// and verifies every block it wrote: a data block by reading it back, a
// trailer by reading it with its new key A. When a write fails midway the
// failure names the sectors that have their new keys, the one whose write
// may or may not have happened, and those that keep their old keys, so
// that no sector is left with keys nobody knows.
//
// The directory sector gets the directory's public key A and access bits
// (78 77 88, GPB C1), NDEF sectors the NDEF public key A (7F 07 88, GPB
// 40); both take key B from the new key file. Any other sector whose keys
// A and B the new key file gives gets them with access bits 7F 07 88; the
// rest keep their trailers.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "common/arguments.h"
#include "common/keys.h"
#include "common/platform.h"
#include "common/progress.h"
#include "common/report.h"
#include "icrw/icrw.h"
#include "protocol/mad.h"
#include "protocol/ndef.h"

namespace icrw::tool {

// Named, so that the family compiles in one unit with the others.
namespace formatting {
namespace {

using protocol::Trailer;

struct FormatArgs {
    KeyOptions keys;
    std::string new_keys;
    int32_t ndef = 0;
    bool yes = false;
    bool dry_run = false;
};

struct Step {
    int32_t sector = 0;
    int32_t block = 0;
    Trailer bytes{};
    std::string what;
};

struct Plan {
    std::vector<Step> data, trailers;
    std::vector<int32_t> sectors;  // every sector written, ascending
};

protocol::Key key_of(const std::string& hex) {
    protocol::Key k{};
    bytes_of(hex, k.data());
    return k;
}

protocol::Key required_key_b(const Keys& fresh, int32_t sector, const char* why) {
    const auto b = fresh.key(kKeyB, sector);
    if (!b) usage_failure("format: " + fresh.source() + " gives no key B for sector " + std::to_string(sector) + ", " + why);
    return key_of(*b);
}

void add_data(Plan& p, int32_t block, const uint8_t* bytes, std::string what) {
    Step s;
    s.sector = sector_of(block);
    s.block = block;
    std::copy(bytes, bytes + kBlockSize, s.bytes.begin());
    s.what = std::move(what);
    p.data.push_back(s);
}

void add_trailer(Plan& p, int32_t sector, const Trailer& t, std::string what) {
    p.trailers.push_back({sector, trailer_of(sector), t, std::move(what)});
}

// The directory sector's trailer, the NDEF sectors', and those of the
// other sectors whose keys the new key file gives.
void add_trailers(Plan& p, const FormatArgs& a, const Keys& fresh) {
    add_trailer(p, 0,
                protocol::make_trailer(protocol::kMadKeyA, protocol::kMadAccess, protocol::kMadGpb,
                                       required_key_b(fresh, 0, "the directory sector's")),
                "directory sector: its public key A");
    for (int32_t s = 1; s < kSectors; ++s) {
        if (s <= a.ndef) {
            add_trailer(p, s,
                        protocol::make_trailer(protocol::kNdefKeyA, protocol::kNdefAccess, protocol::kNdefGpb,
                                               required_key_b(fresh, s, "an NDEF sector's")),
                        "NDEF sector: its public key A");
        } else if (const auto ka = fresh.key(kKeyA, s), kb = fresh.key(kKeyB, s); ka && kb) {
            add_trailer(p, s,
                        protocol::make_trailer(key_of(*ka), protocol::kFormattedAccess, protocol::kTransportGpb,
                                               key_of(*kb)),
                        "keys from " + fresh.source());
        }
    }
}

Plan make_plan(const FormatArgs& a, const Keys& fresh) {
    Plan p;
    protocol::MadAids aids{};
    for (int32_t s = 1; s <= a.ndef; ++s) {
        const auto stored = protocol::aid_stored(protocol::kAidNdef);
        std::copy(stored.begin(), stored.end(), aids.begin() + (s - 1) * protocol::kAidSize);
    }
    // An NDEF card's directory points its info byte at sector 1, as the
    // published NDEF directory does.
    std::array<uint8_t, protocol::kMadBlocksSize> directory{};
    protocol::mad_encode(aids, a.ndef > 0 ? 1 : 0, directory);
    add_data(p, 1, directory.data(), "directory");
    add_data(p, 2, directory.data() + kBlockSize, "directory");
    std::vector<uint8_t> area;
    if (a.ndef > 0) protocol::tlv_encode({}, protocol::kSectorDataSize, area);
    area.resize(static_cast<std::size_t>(a.ndef) * protocol::kSectorDataSize, protocol::kTlvNull);
    for (int32_t s = 1; s <= a.ndef; ++s)
        for (int32_t b = 0; b < kBlocksPerSector - 1; ++b)
            add_data(p, s * kBlocksPerSector + b,
                     area.data() + static_cast<std::size_t>((s - 1) * (kBlocksPerSector - 1) + b) * kBlockSize,
                     s == 1 && b == 0 ? "empty NDEF message" : "NDEF area");
    add_trailers(p, a, fresh);
    for (const Step& s : p.trailers) p.sectors.push_back(s.sector);
    return p;
}

std::string current_key(const Keys& old, int32_t sector) {
    return old.key(old.mode(), sector).value_or(hex_of(protocol::kTransportKey.data(), protocol::kTransportKey.size()));
}

template <class Operation>
void with_old_key(const Keys& old, int32_t sector, Operation op) {
    try {
        load_key(old.mode(), sector, current_key(old, sector));
        op();
    } catch (CommandFailure& f) {
        add_auth_hint(f.problem, sector, old.mode(), old);
        throw;
    }
}

std::array<uint8_t, kBlockSize> read_block_bytes(int32_t mode, int32_t block) {
    std::array<char, kBlockHexSize + 1> hex{};
    check(readblock_h(mode, block, hex.data()), "readblock_h");
    std::array<uint8_t, kBlockSize> bytes{};
    bytes_of(hex.data(), bytes.data());
    return bytes;
}

[[noreturn]] void verify_failure(const std::string& what) {
    Problem p;
    p.message = what;
    throw CommandFailure(p);
}

// Reading first: every sector to be written opens with the current keys.
void check_sectors_open(const Plan& p, const Keys& old) {
    for (const int32_t s : p.sectors) with_old_key(old, s, [&] { read_block_bytes(old.mode(), trailer_of(s)); });
}

std::string step_text(const Step& s, bool trailer) {
    const std::string hex = hex_of(s.bytes.data(), s.bytes.size());
    if (!trailer) return "block " + std::to_string(s.block) + " (" + s.what + "): " + grouped(hex, 8);
    const std::string masked = protocol::masked_trailer(hex).data();
    return "sector " + std::to_string(s.sector) + " trailer: key A " + masked.substr(0, 12) + "  access " +
           masked.substr(2 * protocol::kAccessOffset, 2 * protocol::kAccessBytes) + "  GPB " +
           masked.substr(2 * protocol::kGpbOffset, 2) + "  key B " + masked.substr(2 * protocol::kKeyBOffset) + " (" +
           s.what + ")";
}

std::string plan_text(const Plan& p) {
    std::string text = "format writes " + std::to_string(p.data.size()) + " data blocks, then " +
                       std::to_string(p.trailers.size()) + " trailers:\n";
    for (const Step& s : p.data) text += "  " + step_text(s, false) + "\n";
    for (const Step& s : p.trailers) text += "  " + step_text(s, true) + "\n";
    return text;
}

Json plan_json(const Plan& p) {
    Json steps = Json::array();
    for (const Step& s : p.data) steps.push_back({{"block", s.block}, {"data", hex_of(s.bytes.data(), kBlockSize)}});
    for (const Step& s : p.trailers)
        steps.push_back({{"sector", s.sector}, {"trailer", protocol::masked_trailer(hex_of(s.bytes.data(), kBlockSize)).data()}});
    return steps;
}

void confirm(const Plan& p, bool stdin_free) {
    if (!stdin_free || !stdin_is_terminal())
        usage_failure("format rewrites the keys of " + std::to_string(p.trailers.size()) + " sectors: confirm with --yes");
    std::fprintf(stderr, "Type yes to write them: ");
    std::string answer;
    if (!std::getline(std::cin, answer) || answer != "yes") usage_failure("the format was not confirmed");
}

std::string sector_list(const std::vector<int32_t>& sectors) {
    std::string text;
    for (const int32_t s : sectors) text += (text.empty() ? "" : ", ") + std::to_string(s);
    return text.empty() ? "none" : text;
}

// Where the keys stand after a failure: which sectors have the new keys,
// which one may or may not, which keep the old ones.
struct KeyState {
    std::vector<int32_t> fresh, old;
    int32_t unsure = -1;

    std::string text() const {
        std::string t = "sectors with the new keys: " + sector_list(fresh);
        if (unsure >= 0)
            t += "; sector " + std::to_string(unsure) +
                 ": its trailer write may or may not have been done, try the new keys and then the old";
        return t + "; sectors with their old keys: " + sector_list(old);
    }
};

void write_data(const Step& s, const Keys& old) {
    with_old_key(old, s.sector, [&] {
        const std::string hex = hex_of(s.bytes.data(), kBlockSize);
        check(writeblock_h(old.mode(), s.block, hex.c_str()), "writeblock_h");
        if (read_block_bytes(old.mode(), s.block) != s.bytes)
            verify_failure("block " + std::to_string(s.block) + " reads back other than written");
    });
}

// Writes a trailer with the old key and reads it with the new key A; its
// access bytes and GPB must read back as written.
void write_trailer(const Step& s, const Keys& old, KeyState& state) {
    with_old_key(old, s.sector, [&] {
        const std::string hex = hex_of(s.bytes.data(), kBlockSize);
        state.unsure = s.sector;
        try {
            check(writekey_h(old.mode(), s.sector, hex.c_str()), "writekey_h");
        } catch (const CommandFailure& f) {
            // The card answered a refusal: the trailer is as it was.
            if (f.problem.exit_code != kExitLink) state.unsure = -1;
            throw;
        }
    });
    state.unsure = -1;
    state.fresh.push_back(s.sector);
    state.old.erase(std::find(state.old.begin(), state.old.end(), s.sector));
    load_key(kKeyA, s.sector, hex_of(s.bytes.data() + protocol::kKeyAOffset, protocol::kKeySize));
    const auto back = read_block_bytes(kKeyA, s.block);
    if (!std::equal(back.begin() + protocol::kAccessOffset, back.begin() + protocol::kGpbOffset + 1,
                    s.bytes.begin() + protocol::kAccessOffset))
        verify_failure("sector " + std::to_string(s.sector) + "'s trailer reads back other than written");
}

// Writes the plan: data blocks, then trailers. A failure carries where the
// keys stand.
KeyState execute(const Plan& plan, const Keys& old, bool progress_wanted) {
    KeyState state;
    state.old = plan.sectors;
    Progress progress(progress_wanted);
    try {
        for (const Step& s : plan.data) {
            progress.update("writing block " + std::to_string(s.block));
            write_data(s, old);
        }
        for (const Step& s : plan.trailers) {
            progress.update("writing the trailer of sector " + std::to_string(s.sector));
            write_trailer(s, old, state);
        }
    } catch (CommandFailure& f) {
        progress.done();
        const std::string where = state.fresh.empty() && state.unsure < 0 ? "no sector's keys were changed; " : "";
        f.problem.hint = (f.problem.hint.empty() ? "" : f.problem.hint + "; ") + where + state.text();
        throw;
    }
    progress.done();
    return state;
}

Report run_format(Connection& c, const FormatArgs& a, const Keys& old, const Keys& fresh, bool stdin_free,
                  bool progress_wanted) {
    const std::string serial = c.card();
    const Plan plan = make_plan(a, fresh);
    check_sectors_open(plan, old);
    Report r;
    r.json["serial"] = serial;
    r.json["plan"] = plan_json(plan);
    r.text = "card " + serial + "\n" + plan_text(plan);
    if (a.dry_run) {
        r.json["written"] = false;
        r.text += "nothing written (--dry-run)\n";
        return r;
    }
    if (!a.yes) {
        std::fputs(r.text.c_str(), stderr);
        confirm(plan, stdin_free);
    }
    const KeyState state = execute(plan, old, progress_wanted);
    r.json["written"] = true;
    r.json["new_keys"] = state.fresh;
    r.text += "written and verified: " + std::to_string(plan.data.size()) + " data blocks and the trailers of sectors " +
              sector_list(state.fresh) + "\n";
    return r;
}

}  // namespace
}  // namespace formatting

void register_format_command(Registry& r) {
    const bool stdin_free = r.stdin_free();
    const GlobalOptions* o = &r.options;
    auto args = std::make_shared<formatting::FormatArgs>();
    auto old = std::make_shared<Keys>();
    auto fresh = std::make_shared<Keys>();
    Command& format = r.add("format", "make a card with transport keys a directory card, optionally with an empty NDEF area");
    add_key_options(format, args->keys, "every sector as it is now (default: the transport key)");
    format.option("--new-keys", args->new_keys,
                  "key file of the new keys: key B of sector 0 and of the NDEF sectors, keys A and B of any other "
                  "sector to rewrite")
        .required()
        .check(not_empty("a file name"));
    format.option("--ndef", args->ndef, "give sectors 1 to N to NDEF, with an empty message (default 0)")
        .check(whole_number(0, protocol::kMadSectors));
    format.flag("--yes", args->yes, "write without asking");
    format.flag("--dry-run", args->dry_run, "show the blocks and write nothing");
    r.on(format, "format",
         [args, old, fresh, stdin_free, o](Connection& c) {
             return formatting::run_format(c, *args, *old, *fresh, stdin_free, !o->json);
         },
         [args, old, fresh, stdin_free] {
             *old = Keys::resolve(args->keys, stdin_free);
             KeyOptions file;
             file.keys_file = args->new_keys;
             *fresh = Keys::resolve(file, stdin_free);
             formatting::make_plan(*args, *fresh);  // a missing key is a usage error before the reader opens
         });
}

}  // namespace icrw::tool
