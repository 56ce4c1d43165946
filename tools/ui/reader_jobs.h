// What the workbench does with the reader: each function is one job of the
// reader worker, a few library calls and the shaping of their results as
// JSON for the page.
//
// The reader and the card are opened through the tool's Connection, and a
// failed call is the tool's CommandFailure. Card jobs open the card anew,
// as the reader keeps no card selected once it has been removed and put
// back. APDUs to the CPU card are the exception: the card is opened for
// the first of them and stays open for the next, so that an application
// SELECTed stays selected, until the session is closed, an APDU fails (the
// card may have left the field), or another card job opens the card. Keys arrive with the request, or come from the key file the
// workbench was started with, and go to the reader's key slots and nowhere
// else: results never carry them, trailers are shown with both keys masked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/connection.h"
#include "common/keys.h"
#include "ui/reader_worker.h"
#include "ui/sim_process.h"

namespace icrw::ui {

struct LinkSettings {
    int32_t port = 1;
    std::string device;   // POSIX device mapped to the port; empty: the default
    int32_t baud = 0;     // the speed tried first; 0: 115200
};

// A key for one access: key A or B, and its 12 hex digits, or the key
// file's key of that mode for each sector; no key uses whatever key the
// reader already holds for the sector.
struct KeyChoice {
    int32_t mode = icrw::tool::kKeyA;
    std::string hex;
    bool from_file = false;
};

// A purse: the purse block of a sector, or a purse file of an application.
struct PurseTarget {
    bool by_sector = true;
    int32_t sector = 0;
    std::string app;
    std::string file;
    std::string text() const;
};

enum class ValueOperation { debit, credit, restore };

// A prepared operation carries the serial number of the card it was
// prepared on: it is carried out on that card only.
struct ValueRequest {
    ValueOperation operation = ValueOperation::debit;
    PurseTarget target;
    KeyChoice key;
    int32_t amount = 0;
    std::string serial;
    std::string summary() const;
};

struct BlockWrite {
    int32_t block = 0;
    std::string data;   // 32 hex digits; never a trailer's
    KeyChoice key;
    std::string serial;
    std::string summary() const;
};

// What a confirmation carries out.
using PreparedOperation = std::variant<ValueRequest, BlockWrite>;

// A failed call's problem as the page shows it: the tool's fields, and
// whether the serial link failed.
json failure_json(const icrw::tool::Problem& p);

class ReaderJobs {
public:
    explicit ReaderJobs(LinkSettings link, SimProcess* sim = nullptr);

    json choose_first_speed();      // before connect, untraced
    json connect();                 // (re)opens the reader: the speed it answered at, information
    json disconnect();
    json state() const;             // what the connection panel shows (no reader call)
    json beep();
    json card();                    // opens the card: its serial number
    json read_card(const KeyChoice& key);
    json read_block(const KeyChoice& key, int32_t block);
    // A prepared write, on the card it was prepared on.
    json write_block(const BlockWrite& write);
    json check_purse(const PurseTarget& target, const KeyChoice& key, int32_t option);
    // The value moved, or after a lost answer {"ok": false} with the
    // failure and the purse read back.
    // Both refuse, doing nothing, when the card in the field is not the
    // one the operation was prepared on.
    json value_operation(const ValueRequest& request);
    // APDUs in order, to the CPU card (in its session, opened if there is
    // none) or to the SAM. A library failure ends the run (and the card's
    // session); with stop_on_failure so does the first status word that is
    // not a success (status_word_success). The answer lists the exchanges
    // made, and after a failure is {"ok": false} with them and the failure.
    json apdu_script(bool to_sam, const std::vector<std::string>& apdus, bool stop_on_failure);
    // Ends the CPU card's session (close_pro); the next APDU opens the card anew.
    json close_apdu_session();
    json sam_reset();
    json sim_control(const std::string& line);
    bool has_sim() const { return sim_ != nullptr; }
    // The keys of --key, --keys or the environment, offered as "the key file".
    void set_keys(icrw::tool::Keys keys) { file_keys_ = std::move(keys); }

private:
    std::string open_card();
    json apdu_session_json() const;
    void expect_card(const std::string& serial);
    icrw::tool::Keys keys_of(const KeyChoice& key) const;
    void load_sector_key(const KeyChoice& key, const icrw::tool::Keys& keys, int32_t sector) const;
    void load_purse_key(const PurseTarget& target, const KeyChoice& key) const;
    int32_t purse_value(const PurseTarget& target, const KeyChoice& key, int32_t option) const;
    int32_t change_value(const ValueRequest& request, int32_t& value, const char*& call) const;
    json read_back(const ValueRequest& request, int32_t before);

    std::optional<icrw::tool::Keys> file_keys_;
    LinkSettings link_;
    SimProcess* sim_;
    icrw::tool::Connection connection_;
    bool open_ = false;
    json state_;   // the last connect's result
    std::string apdu_session_;   // the card open for APDUs; empty: no session
};

// The two jobs of (re)connecting: the first speed, then the open.
json connect_reader(ReaderWorker& worker, ReaderJobs& jobs);

}  // namespace icrw::ui
