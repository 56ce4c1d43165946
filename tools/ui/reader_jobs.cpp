// The reader jobs of the workbench.
#include "reader_jobs.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "access.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "status_words.h"

namespace icrw::ui {

namespace {

constexpr int32_t kSectors = 16;
constexpr int32_t kBlocksPerSector = 4;
constexpr std::size_t kBlockHexSize = 32;
constexpr std::size_t kSerialTextSize = 11;
constexpr std::size_t kReaderInfoSize = 6;
constexpr std::size_t kTimeTextSize = 16;
constexpr std::size_t kApduTextSize = 505;
constexpr std::size_t kValueTextSize = 9;
constexpr int32_t kBeepCount = 1;
constexpr int32_t kBeepDuration = 500;
constexpr int32_t kDefaultSpeed = 115200;
// Trailer layout: key A in bytes 0-5, access bits 6-8, GPB 9, key B 10-15.
constexpr std::size_t kKeyHex = 12;
constexpr std::size_t kAccessHexOffset = 12;
constexpr std::size_t kKeyBHexOffset = 20;
constexpr const char* kMaskedKey = "************";
// A debit whose answer was lost is read back this many times before the
// workbench gives up and says the value is unknown.
constexpr int kReadBackAttempts = 3;
constexpr auto kStatusWait = std::chrono::milliseconds(2000);

// open_reader tries the first speed, then these in this order, leaving out
// the first: the number of clock-set requests it sent tells which answered.
constexpr int32_t kProbeSpeeds[] = {9600, 115200, 19200, 38400};
constexpr uint8_t kClockSetCommand = 0x35;

std::string open_card() {
    std::array<char, kSerialTextSize> serial{};
    check(opencard_h(serial.data()), "opencard_h");
    return serial.data();
}

int32_t value_from_le_hex(const std::string& hex) {
    uint32_t value = 0;
    for (std::size_t i = 0; i + 1 < hex.size() && i < 8; i += 2)
        value |= static_cast<uint32_t>(std::stoul(hex.substr(i, 2), nullptr, 16)) << (4 * i);
    return static_cast<int32_t>(value);
}

uint8_t hex_byte(const std::string& hex, std::size_t offset) {
    return static_cast<uint8_t>(std::stoul(hex.substr(offset, 2), nullptr, 16));
}

json block_json(int32_t block, const std::string& hex) {
    const bool trailer = block % kBlocksPerSector == kBlocksPerSector - 1;
    return json{{"block", block}, {"trailer", trailer}, {"data", trailer ? masked_trailer(hex) : hex}};
}

std::string bits_text(int bits) {
    return std::to_string(bits >> 2 & 1) + " " + std::to_string(bits >> 1 & 1) + " " + std::to_string(bits & 1);
}

// The access conditions of each block of a sector, in the tool's words.
json access_json(const std::string& trailer_hex, int32_t sector) {
    const uint8_t bytes[3] = {hex_byte(trailer_hex, kAccessHexOffset), hex_byte(trailer_hex, kAccessHexOffset + 2),
                              hex_byte(trailer_hex, kAccessHexOffset + 4)};
    const icrw::tool::AccessConditions access = icrw::tool::decode_access(bytes);
    json blocks = json::array();
    for (int b = 0; b < kBlocksPerSector; ++b) {
        const int bits = access.bits[static_cast<std::size_t>(b)];
        std::string words = b == kBlocksPerSector - 1 ? icrw::tool::trailer_words(bits)
                            : sector == 0 && b == 0   ? "manufacturer block, read-only"
                                                      : icrw::tool::data_block_words(bits);
        blocks.push_back(json{{"bits", bits_text(bits)}, {"words", words}});
    }
    return json{{"consistent", access.valid},
                {"problem", access.valid ? "" : "the inverted copies of the access bits do not match: "
                                                "the card treats this sector as unusable"},
                {"blocks", blocks}};
}

std::string sw_text(const std::string& response) {
    if (response.size() < 4) return "no status word in the response";
    const std::string sw = response.substr(response.size() - 4);
    return status_word_explain(hex_byte(sw, 0), hex_byte(sw, 2));
}

}  // namespace

std::string ReaderJobs::key_for(const KeyChoice& key, int32_t mode, int32_t sector) const {
    if (!key.from_file) return key.hex;
    if (!keys_) throw BadRequest("no key file: start the workbench with --keys FILE");
    return keys_->key(mode, sector).value_or("");
}

void ReaderJobs::load_key(const KeyChoice& key, int32_t sector) const {
    const std::string hex = key_for(key, key.mode, sector);
    if (!hex.empty()) check(loadkey_h(key.mode, sector, hex.c_str()), "loadkey_h");
}

// The file purses are found through the directory, whose sectors and the
// file's are not known here: key A goes to the slot of every sector, as
// the tool does.
void ReaderJobs::load_key_everywhere(const KeyChoice& key) const {
    for (int32_t sector = 0; sector < kSectors; ++sector) {
        const std::string hex = key_for(key, 0, sector);
        if (!hex.empty()) check(loadkey_h(0, sector, hex.c_str()), "loadkey_h");
    }
}

void ReaderJobs::load_purse_key(const PurseTarget& target, const KeyChoice& key) const {
    if (target.by_sector)
        load_key(key, target.sector);
    else
        load_key_everywhere(key);
}

int32_t ReaderJobs::purse_value(const PurseTarget& target, const KeyChoice& key, int32_t option) const {
    int32_t value = 0;
    if (target.by_sector)
        check(::check_purse(key.mode, target.sector, option, &value), "check_purse");
    else
        check(check_purse_file(target.app.c_str(), target.file.c_str(), option, &value),
              "check_purse_file");
    return value;
}

// After a debit whose answer did not arrive the card may or may not have
// been debited: the purse is read again so the page can say which.
json ReaderJobs::read_back(const PurseTarget& target, const KeyChoice& key) const {
    json attempts = json::array();
    for (int attempt = 0; attempt < kReadBackAttempts; ++attempt) {
        try {
            open_card();
            return json{{"value", purse_value(target, key, 0)}, {"attempts", attempts}};
        } catch (const LibraryFailure& f) {
            attempts.push_back(failure_json(f));
        }
    }
    return json{{"value", nullptr}, {"attempts", attempts}};
}

std::string masked_trailer(const std::string& hex) {
    if (hex.size() != kBlockHexSize) return std::string(kBlockHexSize, '*');
    return kMaskedKey + hex.substr(kAccessHexOffset, kKeyBHexOffset - kAccessHexOffset) + kMaskedKey;
}

std::string PurseTarget::text() const {
    return by_sector ? "the purse of sector " + std::to_string(sector)
                     : "purse file " + app + "/" + file;
}

std::string ValueRequest::summary() const {
    switch (operation) {
        case ValueOperation::debit: return "debit " + std::to_string(amount) + " from " + target.text();
        case ValueOperation::credit: return "credit " + std::to_string(amount) + " to " + target.text();
        case ValueOperation::restore: return "restore " + target.text() + " from its backup";
    }
    return {};
}

ReaderJobs::ReaderJobs(LinkSettings link, SimProcess* sim) : link_(std::move(link)), sim_(sim) {
    connection_ = json{{"open", false}};
}

json connect_reader(ReaderWorker& worker, ReaderJobs& jobs) {
    worker.run("first speed", [&jobs] { return jobs.choose_first_speed(); }, {},
               ReaderWorker::Tracing::off);
    return worker.run("open reader", [&jobs] { return jobs.connect(); },
                      [&jobs](json& r, const icrw::tool::Trace& t) { jobs.finish_connect(r, t); });
}

json ReaderJobs::choose_first_speed() {
    if (open_) {
        close_reader();
        open_ = false;
    }
    // With no port open, changebaudrate only chooses the speed the next
    // open tries first; knowing it lets the probe's attempts be counted.
    // Its link failure is expected, and it stays out of the trace.
    first_speed_ = link_.baud != 0 ? link_.baud : kDefaultSpeed;
    changebaudrate(first_speed_);
    return json{{"speed", first_speed_}};
}

json ReaderJobs::connect() {
    if (open_) {
        close_reader();
        open_ = false;
    }
    connection_ = json{{"open", false}, {"port", link_.port}, {"device", link_.device}};
#if !defined(_WIN32)
    if (!link_.device.empty() && icrw_map_port(link_.port, link_.device.c_str()) != 0)
        throw BadRequest("cannot map port " + std::to_string(link_.port) + " to " + link_.device);
#endif
    std::array<char, kTimeTextSize> clock{};
    get_time(clock.data());
    const int32_t opened = open_reader(link_.port, clock.data());
    if (opened != 0) {
        const LibraryFailure f = failure_of(opened, "open_reader");
        // A reader that answered with a failure status leaves the port open.
        if (opened > 0) close_reader();
        connection_["failure"] = failure_json(f);
        throw f;
    }
    open_ = true;
    std::array<unsigned char, kReaderInfoSize + 1> info{};
    check(getreaderinfo(info.data()), "getreaderinfo");
    std::string hex;
    for (std::size_t i = 0; i < kReaderInfoSize; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", info[i]);
        hex += byte;
    }
    connection_["open"] = true;
    connection_["info"] = hex;
    connection_["info_text"] = std::string(reinterpret_cast<const char*>(info.data()), 4);
    return connection_;
}

void ReaderJobs::finish_connect(json& result, const icrw::tool::Trace& trace) {
    // Attempt n of open_reader's probe is its n-th clock-set request.
    int attempts = 0;
    for (const icrw::tool::TraceRecord& rec : trace.records)
        if (rec.kind == icrw::tool::RecordKind::request && rec.frame.size() > 2 &&
            rec.frame[2] == kClockSetCommand)
            ++attempts;
    std::vector<int32_t> order{first_speed_};
    for (const int32_t s : kProbeSpeeds)
        if (s != first_speed_) order.push_back(s);
    const int32_t speed = attempts >= 1 && attempts <= static_cast<int>(order.size()) ? order[attempts - 1] : 0;
    result["speed"] = speed;
    result["attempts"] = attempts;
    connection_["speed"] = speed;
}

json ReaderJobs::disconnect() {
    if (open_) {
        open_ = false;
        check(close_reader(), "close_reader");
    }
    connection_["open"] = false;
    return connection_;
}

json ReaderJobs::state() const {
    json s = connection_;
    s["sim"] = sim_ != nullptr;
    s["key_file"] = keys_ ? json(keys_->source()) : json(nullptr);
    if (sim_ != nullptr) s["sim_device"] = sim_->device();
    return s;
}

json ReaderJobs::beep() {
    check(beep_command(kBeepCount, kBeepDuration), "beep_command");
    return json{{"count", kBeepCount}, {"duration", kBeepDuration}};
}

json ReaderJobs::card() { return json{{"serial", open_card()}}; }

json ReaderJobs::read_card(const KeyChoice& key) {
    const std::string serial = open_card();
    json sectors = json::array();
    for (int32_t sector = 0; sector < kSectors; ++sector) {
        json s{{"sector", sector}, {"readable", true}};
        json blocks = json::array();
        try {
            load_key(key, sector);
            for (int32_t b = 0; b < kBlocksPerSector; ++b) {
                const int32_t block = sector * kBlocksPerSector + b;
                std::array<char, kBlockHexSize + 1> data{};
                check(readblock_h(key.mode, block, data.data()), "readblock_h");
                blocks.push_back(block_json(block, data.data()));
                if (b == kBlocksPerSector - 1) s["access"] = access_json(data.data(), sector);
            }
        } catch (const LibraryFailure& f) {
            // A sector the card refuses is marked; a dead link ends the read.
            if (f.result < 0) throw;
            s["readable"] = false;
            s["failure"] = failure_json(f);
        }
        s["blocks"] = blocks;
        sectors.push_back(s);
    }
    return json{{"serial", serial}, {"sectors", sectors}};
}

json ReaderJobs::read_block(const KeyChoice& key, int32_t block) {
    const std::string serial = open_card();
    const int32_t sector = block / kBlocksPerSector;
    load_key(key, sector);
    std::array<char, kBlockHexSize + 1> data{};
    check(readblock_h(key.mode, block, data.data()), "readblock_h");
    json result = block_json(block, data.data());
    result["serial"] = serial;
    if (block % kBlocksPerSector == kBlocksPerSector - 1) result["access"] = access_json(data.data(), sector);
    return result;
}

json ReaderJobs::write_block(const KeyChoice& key, int32_t block, const std::string& hex) {
    const std::string serial = open_card();
    load_key(key, block / kBlocksPerSector);
    check(writeblock_h(key.mode, block, hex.c_str()), "writeblock_h");
    return json{{"serial", serial}, {"block", block}, {"data", hex}};
}

json ReaderJobs::check_purse(const PurseTarget& target, const KeyChoice& key, int32_t option) {
    const std::string serial = open_card();
    load_purse_key(target, key);
    return json{{"serial", serial}, {"target", target.text()}, {"value", purse_value(target, key, option)}};
}

json ReaderJobs::value_operation(const ValueRequest& request) {
    const PurseTarget& t = request.target;
    const std::string serial = open_card();
    load_purse_key(t, request.key);
    json result{{"serial", serial}, {"target", t.text()}, {"done", request.summary()}};
    try {
        switch (request.operation) {
            case ValueOperation::debit: {
                int32_t value = 0;
                if (t.by_sector)
                    check(decrement_purse(request.key.mode, t.sector, request.amount, &value),
                          "decrement_purse");
                else
                    check(decrement_purse_file(t.app.c_str(), t.file.c_str(), request.amount, &value),
                          "decrement_purse_file");
                result["value"] = value;
                break;
            }
            case ValueOperation::credit: {
                if (t.by_sector) throw BadRequest("a credit needs a purse file (APP and FILE)");
                std::array<char, kValueTextSize> out{};
                check(increment(t.app.c_str(), t.file.c_str(), request.amount, out.data()), "increment");
                result["value"] = value_from_le_hex(out.data());
                break;
            }
            case ValueOperation::restore:
                if (t.by_sector)
                    check(restore_purse(request.key.mode, t.sector, 0), "restore_purse");
                else
                    check(restore_purse_file(t.app.c_str(), t.file.c_str(), 0), "restore_purse_file");
                result["value"] = purse_value(t, request.key, 0);
                break;
        }
    } catch (const LibraryFailure& f) {
        // The card may have changed the value before the answer was lost.
        if (f.result >= 0) throw;
        LibraryFailure lost = f;
        lost.extra["read_back"] = read_back(t, request.key);
        throw lost;
    }
    return result;
}

json ReaderJobs::apdu(bool to_sam, const std::string& hex) {
    std::array<char, kApduTextSize> out{};
    json result{{"to", to_sam ? "sam" : "card"}, {"apdu", hex}};
    if (to_sam) {
        check(sam_command_h(hex.c_str(), out.data()), "sam_command_h");
    } else {
        result["serial"] = open_card();
        check(pro_command_h(hex.c_str(), out.data()), "pro_command_h");
    }
    const std::string response = out.data();
    result["response"] = response;
    result["sw"] = response.size() >= 4 ? response.substr(response.size() - 4) : "";
    result["sw_text"] = sw_text(response);
    return result;
}

json ReaderJobs::sam_reset() {
    std::array<char, kApduTextSize> out{};
    check(sam_reset_h(out.data()), "sam_reset_h");
    return json{{"atr", out.data()}};
}

json ReaderJobs::sim_control(const std::string& line) {
    if (sim_ == nullptr) throw BadRequest("no simulator: start the workbench with --sim");
    json result{{"line", line}};
    if (line == "status") {
        const std::optional<std::string> status = sim_->status(kStatusWait);
        if (!status) throw BadRequest("the simulator gave no status line");
        result["status"] = *status;
        return result;
    }
    if (!sim_->send(line)) throw BadRequest("the simulator has ended");
    const bool changes_field = line.rfind("fault", 0) != 0;
    // The simulator reads its control line and the serial line in one
    // loop; once it has answered a status question after the line, the
    // line has been carried out and the card below sees its effect.
    if (const std::optional<std::string> status = sim_->status(kStatusWait)) result["status"] = *status;
    // What the reader now finds in its field (a fault line changes none,
    // and must not spend its faults on a look).
    if (!changes_field) return result;
    try {
        result["serial"] = open_card();
        result["card"] = true;
    } catch (const LibraryFailure& f) {
        if (f.result < 0) throw;
        result["card"] = false;
        result["failure"] = failure_json(f);
    }
    return result;
}

}  // namespace icrw::ui
