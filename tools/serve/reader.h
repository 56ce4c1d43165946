// One reader of the station, held by a thread of its own on a library
// session of its own, so that two readers work at the same time and every
// call on one reader takes its turn.
//
// Between jobs the thread waits for a card, or for the card to leave, in
// the library's waits (card arrived / card left events), which a job
// cancels and, when the reader is down, opens it again every few seconds
// (reader up / down events). A card that arrives has its unknown debits
// resolved from the journal before any job sees it. Jobs are the API's
// calls: each runs on the thread and its result or failure comes back to
// the caller. Keys come from the reader's key file only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/config.h"
#include "serve/events.h"
#include "serve/journal.h"

namespace icrw::serve {

// A debit or credit as an application asks for it: a sector's purse
// (debit only: the reader has no credit by sector) or a purse file's.
struct MoneyRequest {
    std::string application;
    std::string idempotency_key;
    std::string kind = "debit";
    int32_t key_mode = 0;
    int32_t sector = 0;
    std::string app_id;  // set: the purse file app_id/file_id, or the CPU card's application
    std::string file_id;
    int32_t amount = 0;
    // A CPU card's purse (kind "cpu-debit"): the card data the debit
    // carries, 14 hex digits; never journaled.
    std::string card_data;
};

// What a pass-through script gives back: each APDU's answer in order, up
// to the first that failed.
struct ScriptResult {
    std::vector<std::string> answers;
    std::optional<std::string> failure;
};

// An operation as the API, the events and MQTT show it: a JSON object.
std::string operation_event_json(const Operation& op);

class Reader {
public:
    Reader(ReaderConfig config, EventHub& events, Journal& journal);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const std::string& name() const { return config_.name; }
    // {"name", "device", "up", "card"} as a JSON object.
    std::string state_json() const;

    // The API's calls. Each throws icrw::tool::CommandFailure with the
    // library's words when the reader or the card refuses.
    std::string open_card();
    std::string read_block(int32_t key_mode, int32_t block);
    void write_block(int32_t key_mode, int32_t block, const std::string& hex);
    int32_t check_purse(int32_t key_mode, int32_t sector);
    int32_t check_purse_file(const std::string& app_id, const std::string& file_id);
    // The balance of a CPU card's purse application.
    int32_t check_cpu_purse(const std::string& app_id);
    // Runs a debit or credit under the journal; a key seen before returns
    // the first operation's row, untouched.
    Operation money(const MoneyRequest& request);
    ScriptResult card_script(const std::vector<std::string>& apdus);
    ScriptResult sam_script(const std::vector<std::string>& apdus);
    std::string sam_reset();

    void stop();

private:
    // The card data of the money operation under way (a CPU-card debit).
    std::string card_data_;
    template <typename Result>
    Result run(std::function<Result()> job);
    void loop();
    void serve_jobs_and_poll();
    void try_open_reader();
    void follow_card();
    void set_up(bool up, const std::string& why);
    void set_card(const std::string& serial);
    void load_sector_key(int32_t key_mode, int32_t sector);
    std::string card_now();
    void resolve_unknown(const std::string& serial);
    Operation money_on_card(const MoneyRequest& request);
    // The purse's balance now, its keys loaded first; the library's result.
    int32_t read_purse(const Operation& op, int32_t& balance);
    // The debit or credit itself; the library's result, the new balance.
    int32_t change_purse(const Operation& op, int32_t& balance);
    ScriptResult script(const std::vector<std::string>& apdus, bool sam);

    ReaderConfig config_;
    EventHub& events_;
    Journal& journal_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool up_ = false;
    std::string card_;  // the card in the field, empty when none
    std::atomic<int32_t> session_{-1};  // the library session of the thread, cancelled from others
    std::thread thread_;
};

}  // namespace icrw::serve
