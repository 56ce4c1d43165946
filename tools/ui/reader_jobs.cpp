// The reader jobs of the workbench.
#include "ui/reader_jobs.h"

#include <array>
#include <span>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/access.h"
#include "common/layout_view.h"
#include "common/arguments.h"
#include "common/report.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "protocol/access.h"
#include "ui/reader_worker.h"
#include "protocol/status_words.h"

namespace icrw::ui {

namespace {

using icrw::tool::check;
using icrw::tool::CommandFailure;
using icrw::protocol::is_trailer_block;
using icrw::protocol::kBlocksPerSector;
using icrw::protocol::kSectors;
using icrw::protocol::sector_of;
using icrw::tool::Problem;

// An APDU response of up to 252 bytes as hex, and its NUL.
constexpr std::size_t kApduTextSize = 505;
constexpr auto kStatusWait = std::chrono::milliseconds(2000);

bool link_failed(const Problem& p) { return p.exit_code == icrw::tool::kExitLink; }

const char* mode_name(int32_t mode) { return mode == icrw::tool::kKeyB ? "key B" : "key A"; }

json block_json(int32_t block, const std::string& hex) {
    const bool trailer = is_trailer_block(block);
    return json{{"block", block}, {"trailer", trailer},
                {"data", trailer ? std::string(icrw::protocol::masked_trailer(hex).data()) : hex}};
}

std::string bits_text(int bits) {
    return std::to_string(bits >> 2 & 1) + " " + std::to_string(bits >> 1 & 1) + " " + std::to_string(bits & 1);
}

// The access conditions of each block of a sector, in the tool's words.
json access_json(const std::string& trailer_hex, int32_t sector) {
    std::array<uint8_t, icrw::protocol::kBlockSize> trailer{};
    icrw::tool::bytes_of(trailer_hex, trailer.data());
    const icrw::protocol::DecodedAccess access =
        icrw::protocol::access_decode(trailer.data() + icrw::protocol::kAccessOffset);
    json blocks = json::array();
    for (int b = 0; b < kBlocksPerSector; ++b) {
        const int bits = access.conditions[static_cast<std::size_t>(b)];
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
    std::array<uint8_t, 2> sw{};
    icrw::tool::bytes_of(response.substr(response.size() - 4), sw.data());
    return protocol::status_word_meaning(sw[0], sw[1]).data();
}

// Only a failure without any answer leaves a value operation's outcome
// open: a status byte is the card's refusal, a refused argument sent
// nothing.
bool answer_lost(const Problem& p) { return p.reader_status < 0 && p.exit_code != icrw::tool::kExitUsage; }

// How a person gives the workbench a sector's key, for the hint of a
// refused one.
constexpr char kKeyRemedy[] = "type the sector's key, or choose the key file of icrw ui --keys FILE";

// Runs an access to a sector and puts the hint on a refused authentication.
template <class Access>
auto with_key_hint(const KeyChoice& key, const icrw::tool::Keys& keys, int32_t sector, Access access) {
    try {
        return access();
    } catch (CommandFailure& f) {
        icrw::tool::add_auth_hint(f.problem, sector, key.mode, keys, kKeyRemedy);
        throw;
    }
}

// The same for a purse file, whose sectors the reader finds itself.
template <class Access>
void with_file_key_hint(const icrw::tool::Keys& keys, Access access) {
    try {
        access();
    } catch (CommandFailure& f) {
        icrw::tool::add_file_auth_hint(f.problem, keys, kKeyRemedy);
        throw;
    }
}

}  // namespace

json failure_json(const Problem& p) {
    json j = icrw::tool::problem_json(p);
    j["link"] = link_failed(p);
    return j;
}

std::string PurseTarget::text() const {
    return by_sector ? "the purse of sector " + std::to_string(sector)
                     : "purse file " + app + "/" + file;
}

std::string ValueRequest::summary() const {
    const std::string purse = target.text() + " of card " + serial;
    switch (operation) {
        case ValueOperation::debit: return "debit " + std::to_string(amount) + " from " + purse;
        case ValueOperation::credit: return "credit " + std::to_string(amount) + " to " + purse;
        case ValueOperation::restore: return "restore " + purse + " from its backup";
    }
    return {};
}

std::string BlockWrite::summary() const {
    return "write " + data + " to block " + std::to_string(block) + " of card " + serial;
}

ReaderJobs::ReaderJobs(LinkSettings link, SimProcess* sim)
    : link_(std::move(link)), sim_(sim),
      // The first speed is chosen by its own untraced job; the workbench
      // traces each job itself.
      connection_(icrw::tool::LinkOptions{link_.port, link_.device, 0, ""}) {
    state_ = json{{"open", false}};
}

// ---- keys ------------------------------------------------------------------

// A typed key serves every sector; no key and no key file leave the
// reader's slots as they are.
icrw::tool::Keys ReaderJobs::keys_of(const KeyChoice& key) const {
    if (key.from_file) {
        if (!file_keys_) icrw::tool::usage_failure("no key file: start the workbench with --keys FILE");
        return *file_keys_;
    }
    if (key.hex.empty()) return {};
    icrw::tool::KeyFile typed;
    typed.a.fill(key.hex);
    typed.b.fill(key.hex);
    return icrw::tool::Keys::of_file(typed, "the typed key", key.mode);
}

// From the key file, a sector it names no key for is refused before
// anything is sent: the reader's slot may hold a key from before, which
// the person did not choose.
void ReaderJobs::load_sector_key(const KeyChoice& key, const icrw::tool::Keys& keys, int32_t sector) const {
    if (const std::optional<std::string> hex = keys.key(key.mode, sector))
        icrw::tool::load_key(key.mode, sector, *hex);
    else if (key.from_file)
        icrw::tool::usage_failure(keys.source() + " has no " + mode_name(key.mode) + " for sector " +
                                  std::to_string(sector));
}

// A purse file is found through the directory, whose sectors and the
// file's are not known here: key A goes to every sector it is known for.
void ReaderJobs::load_purse_key(const PurseTarget& target, const KeyChoice& key) const {
    const icrw::tool::Keys keys = keys_of(key);
    if (target.by_sector)
        load_sector_key(key, keys, target.sector);
    else
        icrw::tool::load_key_a_everywhere(keys);
}

// ---- the reader ------------------------------------------------------------

json connect_reader(ReaderWorker& worker, ReaderJobs& jobs) {
    worker.run("first speed", [&jobs] { return jobs.choose_first_speed(); }, ReaderWorker::Tracing::off);
    return worker.run("open reader", [&jobs] { return jobs.connect(); });
}

json ReaderJobs::choose_first_speed() {
    (void)connection_.close();
    open_ = false;
    // With no port open, changebaudrate only chooses the speed the next
    // open tries first, so that every connect starts from the same one.
    // Its link failure is expected, and it stays out of the trace.
    constexpr int32_t kDefaultSpeed = 115200;   // when --baud names none
    const int32_t first_speed = link_.baud != 0 ? link_.baud : kDefaultSpeed;
    changebaudrate(first_speed);
    return json{{"speed", first_speed}};
}

json ReaderJobs::connect() {
    // A failed close says nothing about the reader opened next.
    (void)connection_.close();
    open_ = false;
    apdu_session_.clear();
    state_ = json{{"open", false}, {"port", link_.port}, {"device", link_.device}};
    try {
        connection_.open_reader();
    } catch (const CommandFailure& f) {
        state_["failure"] = failure_json(f.problem);
        throw;
    }
    open_ = true;
    // Six bytes: four letters of the reader's name, then its firmware version.
    constexpr std::size_t kReaderInfoSize = 6;
    constexpr std::size_t kReaderNameSize = 4;
    std::array<unsigned char, kReaderInfoSize + 1> info{};
    check(getreaderinfo(info.data()), "getreaderinfo");
    state_["open"] = true;
    state_["speed"] = icrw_line_speed();
    state_["info"] = icrw::tool::hex_of(info.data(), kReaderInfoSize);
    state_["info_text"] = std::string(reinterpret_cast<const char*>(info.data()), kReaderNameSize);
    return state_;
}

json ReaderJobs::disconnect() {
    open_ = false;
    apdu_session_.clear();
    state_["open"] = false;
    if (const std::optional<Problem> p = connection_.close()) throw CommandFailure(*p);
    return state_;
}

json ReaderJobs::state() const {
    json s = state_;
    s["sim"] = sim_ != nullptr;
    s["key_file"] = file_keys_ ? json(file_keys_->source()) : json(nullptr);
    s["apdu_session"] = apdu_session_json();
    if (sim_ != nullptr) s["sim_device"] = sim_->device();
    return s;
}

json ReaderJobs::beep() {
    // One beep of half a second.
    constexpr int32_t kBeepCount = 1;
    constexpr int32_t kBeepDuration = 500;
    check(beep_command(kBeepCount, kBeepDuration), "beep_command");
    return json{{"count", kBeepCount}, {"duration", kBeepDuration}};
}

// A reader that is not open (it was not there at start) is opened first,
// as Connect again would.
std::string ReaderJobs::open_card() {
    // Opening the card ends its APDU session: what it had selected is gone.
    apdu_session_.clear();
    if (!open_) connect();
    return connection_.reopen_card();
}

json ReaderJobs::card() { return json{{"serial", open_card()}}; }

// The card is selected again for every job: a card swapped since the
// operation was prepared gets nothing of it.
void ReaderJobs::expect_card(const std::string& serial) {
    const std::string found = open_card();
    if (found != serial)
        icrw::tool::usage_failure("the card in the field is " + found + ", not " + serial +
                                  ", the card this was prepared on: nothing was done; prepare it again");
}

// ---- blocks ----------------------------------------------------------------

json ReaderJobs::read_card(const KeyChoice& key) {
    const std::string serial = open_card();
    const icrw::tool::Keys keys = keys_of(key);
    json sectors = json::array();
    // What was read, for the directory and the NDEF area beside the grid.
    std::array<uint8_t, icrw::protocol::kCardSize> image{};
    std::array<bool, kSectors> readable{};
    for (int32_t sector = 0; sector < kSectors; ++sector) {
        json s{{"sector", sector}, {"readable", true}};
        json blocks = json::array();
        try {
            load_sector_key(key, keys, sector);
            with_key_hint(key, keys, sector, [&] {
                for (int32_t b = 0; b < kBlocksPerSector; ++b) {
                    const int32_t block = sector * kBlocksPerSector + b;
                    std::array<char, icrw::tool::kBlockHexSize + 1> data{};
                    check(readblock_h(key.mode, block, data.data()), "readblock_h");
                    blocks.push_back(block_json(block, data.data()));
                    icrw::tool::bytes_of(data.data(), image.data() + static_cast<std::size_t>(block) * icrw::protocol::kBlockSize);
                    if (is_trailer_block(block)) s["access"] = access_json(data.data(), sector);
                }
            });
            readable[static_cast<std::size_t>(sector)] = true;
        } catch (const CommandFailure& f) {
            // A sector refused (or without a key) is marked; a dead link
            // ends the read.
            if (link_failed(f.problem)) throw;
            s["readable"] = false;
            s["failure"] = failure_json(f.problem);
        }
        s["blocks"] = blocks;
        sectors.push_back(s);
    }
    json result{{"serial", serial}, {"sectors", sectors}};
    if (readable[0]) {
        const icrw::protocol::MadDecoded mad = icrw::protocol::mad_decode(
            std::span<const uint8_t, icrw::protocol::kSectorSize>(image.data(), icrw::protocol::kSectorSize));
        result["directory"] = icrw::tool::directory_json(mad);
        result["ndef"] = icrw::tool::ndef_json(image, mad, readable);
    }
    return result;
}

json ReaderJobs::read_block(const KeyChoice& key, int32_t block) {
    const std::string serial = open_card();
    const int32_t sector = sector_of(block);
    const icrw::tool::Keys keys = keys_of(key);
    load_sector_key(key, keys, sector);
    std::array<char, icrw::tool::kBlockHexSize + 1> data{};
    with_key_hint(key, keys, sector, [&] { check(readblock_h(key.mode, block, data.data()), "readblock_h"); });
    json result = block_json(block, data.data());
    result["serial"] = serial;
    if (is_trailer_block(block)) result["access"] = access_json(data.data(), sector);
    return result;
}

json ReaderJobs::write_block(const BlockWrite& write) {
    expect_card(write.serial);
    const icrw::tool::Keys keys = keys_of(write.key);
    const int32_t sector = sector_of(write.block);
    load_sector_key(write.key, keys, sector);
    with_key_hint(write.key, keys, sector,
                  [&] { check(writeblock_h(write.key.mode, write.block, write.data.c_str()), "writeblock_h"); });
    return json{{"serial", write.serial}, {"block", write.block}, {"data", write.data}, {"done", write.summary()}};
}

// ---- purses ----------------------------------------------------------------

int32_t ReaderJobs::purse_value(const PurseTarget& target, const KeyChoice& key, int32_t option) const {
    load_purse_key(target, key);
    int32_t value = 0;
    if (target.by_sector)
        with_key_hint(key, keys_of(key), target.sector,
                      [&] { check(::check_purse(key.mode, target.sector, option, &value), "check_purse"); });
    else
        with_file_key_hint(keys_of(key), [&] {
            check(check_purse_file(target.app.c_str(), target.file.c_str(), option, &value), "check_purse_file");
        });
    return value;
}

json ReaderJobs::check_purse(const PurseTarget& target, const KeyChoice& key, int32_t option) {
    const std::string serial = open_card();
    return json{{"serial", serial}, {"target", target.text()}, {"value", purse_value(target, key, option)}};
}

// One debit or credit: the library's result, the value it gave, the call.
int32_t ReaderJobs::change_value(const ValueRequest& request, int32_t& value, const char*& call) const {
    const PurseTarget& t = request.target;
    if (request.operation == ValueOperation::credit) {
        call = "increment";
        std::array<char, icrw::tool::kValueTextSize> out{};
        const int32_t result = increment(t.app.c_str(), t.file.c_str(), request.amount, out.data());
        value = result == 0 ? icrw::tool::le_value(out.data()) : 0;
        return result;
    }
    if (t.by_sector) {
        call = "decrement_purse";
        return decrement_purse(request.key.mode, t.sector, request.amount, &value);
    }
    call = "decrement_purse_file";
    return decrement_purse_file(t.app.c_str(), t.file.c_str(), request.amount, &value);
}

// After a debit or credit whose answer did not arrive the card may or may
// not have moved the value: the reader and the card are opened again and
// the purse read, and the value before tells which.
json ReaderJobs::read_back(const ValueRequest& request, int32_t before) {
    json back{{"before", before}};
    try {
        // Another card's purse would say nothing of this one.
        if (const std::string found = connection_.reconnect(); found != request.serial)
            icrw::tool::usage_failure("the card in the field is now " + found + ", not " + request.serial);
        const int32_t now = purse_value(request.target, request.key, 0);
        const int64_t moved = request.operation == ValueOperation::debit ? int64_t{before} - request.amount
                                                                         : int64_t{before} + request.amount;
        back["value"] = now;
        back["took_effect"] = now == moved ? json(true) : now == before ? json(false) : json(nullptr);
    } catch (const CommandFailure& again) {
        back["value"] = nullptr;
        back["took_effect"] = nullptr;
        back["failure"] = failure_json(again.problem);
    }
    return back;
}

json ReaderJobs::value_operation(const ValueRequest& request) {
    const PurseTarget& t = request.target;
    expect_card(request.serial);
    json result{{"serial", request.serial}, {"target", t.text()}, {"done", request.summary()}};
    if (request.operation == ValueOperation::restore) {
        load_purse_key(t, request.key);
        if (t.by_sector)
            with_key_hint(request.key, keys_of(request.key), t.sector,
                          [&] { check(restore_purse(request.key.mode, t.sector, 0), "restore_purse"); });
        else
            with_file_key_hint(keys_of(request.key),
                               [&] { check(restore_purse_file(t.app.c_str(), t.file.c_str(), 0), "restore_purse_file"); });
        result["value"] = purse_value(t, request.key, 0);
        return result;
    }
    const int32_t before = purse_value(t, request.key, 0);
    int32_t value = 0;
    const char* call = "";
    const int32_t status = change_value(request, value, call);
    if (status == 0) {
        result["before"] = before;
        result["value"] = value;
        return result;
    }
    const Problem lost = icrw::tool::library_problem(status, call);
    if (!answer_lost(lost)) throw CommandFailure(lost);
    json failure = failure_json(lost);
    failure["read_back"] = read_back(request, before);
    return json{{"ok", false}, {"what", "value operation"}, {"failure", failure}};
}

// ---- APDUs and the simulator ------------------------------------------------

json ReaderJobs::apdu_session_json() const {
    return apdu_session_.empty() ? json(nullptr) : json(apdu_session_);
}

json ReaderJobs::apdu_script(bool to_sam, const std::vector<std::string>& apdus, bool stop_on_failure) {
    json result{{"to", to_sam ? "sam" : "card"}};
    if (!to_sam) {
        // open_card ends any session; this one begins with the opening.
        if (apdu_session_.empty()) apdu_session_ = open_card();
        result["serial"] = apdu_session_;
    }
    const char* call = to_sam ? "sam_command_h" : "pro_command_h";
    json exchanges = json::array();
    for (const std::string& apdu : apdus) {
        std::array<char, kApduTextSize> out{};
        const int32_t status = to_sam ? sam_command_h(apdu.c_str(), out.data()) : pro_command_h(apdu.c_str(), out.data());
        if (status != 0) {
            const Problem p = icrw::tool::library_problem(status, call);
            // The card may have left the field, or lost what it selected.
            if (!to_sam) apdu_session_.clear();
            result["ok"] = false;
            result["failure"] = failure_json(p);
            break;
        }
        const std::string response = out.data();
        const bool has_sw = response.size() >= 4;
        std::array<uint8_t, 2> sw{};
        if (has_sw) icrw::tool::bytes_of(response.substr(response.size() - 4), sw.data());
        const bool success = has_sw && protocol::status_word_success(sw[0], sw[1]);
        exchanges.push_back(json{{"apdu", apdu}, {"response", response},
                                 {"sw", has_sw ? response.substr(response.size() - 4) : ""},
                                 {"sw_text", sw_text(response)}, {"success", success}});
        if (stop_on_failure && !success) {
            result["stopped"] = exchanges.size() - 1;
            break;
        }
    }
    result["exchanges"] = exchanges;
    result["skipped"] = apdus.size() - exchanges.size() - (result.contains("failure") ? 1 : 0);
    if (!to_sam) result["session"] = apdu_session_json();
    return result;
}

json ReaderJobs::close_apdu_session() {
    const std::string serial = apdu_session_;
    apdu_session_.clear();
    json result{{"session", nullptr}, {"closed", serial.empty() ? json(nullptr) : json(serial)}};
    if (!serial.empty()) check(close_pro(), "close_pro");
    return result;
}

json ReaderJobs::sam_reset() {
    std::array<char, kApduTextSize> out{};
    check(sam_reset_h(out.data()), "sam_reset_h");
    return json{{"atr", out.data()}};
}

json ReaderJobs::sim_control(const std::string& line) {
    if (sim_ == nullptr) icrw::tool::usage_failure("no simulator: start the workbench with --sim");
    json result{{"line", line}};
    // What the simulator said before this line is not about it.
    (void)sim_->take_messages();
    if (line == "status") {
        const std::optional<std::string> status = sim_->status(kStatusWait);
        if (!status) icrw::tool::usage_failure("the simulator gave no status line");
        result["status"] = *status;
        return result;
    }
    if (!sim_->send(line)) icrw::tool::usage_failure("the simulator has ended");
    const bool changes_field = line.rfind("fault", 0) != 0;
    // The simulator reads its control line and the serial line in one
    // loop; once it has answered a status question after the line, the
    // line has been carried out (or refused) and the card below sees its
    // effect.
    const std::optional<std::string> status = sim_->status(kStatusWait);
    if (status) result["status"] = *status;
    // A refused line changed nothing: the simulator's words say why.
    if (const std::vector<std::string> said = sim_->take_messages(); !said.empty()) {
        std::string why;
        for (const std::string& m : said) why += (why.empty() ? "" : "; ") + m;
        result["ok"] = false;
        result["message"] = "the simulator refused the line, nothing changed: " + why;
        return result;
    }
    if (!status) {
        result["ok"] = false;
        result["message"] = sim_->ended() ? "the simulator has ended"
                                          : "the simulator did not answer: whether the line was carried out is unknown";
        return result;
    }
    // What the reader now finds in its field (a fault line changes none,
    // and must not spend its faults on a look).
    if (!changes_field) return result;
    try {
        result["serial"] = open_card();
        result["card"] = true;
    } catch (const CommandFailure& f) {
        if (link_failed(f.problem)) throw;
        result["card"] = false;
        result["failure"] = failure_json(f.problem);
    }
    return result;
}

}  // namespace icrw::ui
