// The journal of money operations: a SQLite database on the station.
//
// Every debit or credit is a row written before its first frame goes to the reader
// and updated after its outcome: done, refused or unknown. A row still
// "pending" when the agent starts belongs to an agent that was killed
// mid-operation; it becomes "unknown" unless the balance before was not
// yet written (then the debit frame was never sent: "not_applied"). An
// unknown row is resolved when its card is next seen, by reading the
// purse back: the balance before changed by the amount is "applied", the
// balance before is "not_applied", anything else "uncertain" (another
// station changed the card in between, and the journal does not guess).
// The database runs in WAL mode with synchronous=FULL: a row the journal
// has written survives a kill -9 or a power cut. One connection, behind
// one mutex: the journal is called from every reader's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace icrw::serve {

// The states of a row, as stored and as published.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kDone = "done";
// The kind of a CPU card's purse debit (the others: "debit", "credit").
inline constexpr const char* kCpuDebit = "cpu-debit";
inline constexpr const char* kRefused = "refused";
inline constexpr const char* kUnknown = "unknown";
inline constexpr const char* kApplied = "applied";
inline constexpr const char* kNotApplied = "not_applied";
inline constexpr const char* kUncertain = "uncertain";

struct Operation {
    int64_t id = 0;
    std::string application;
    std::string idempotency_key;
    std::string reader;
    std::string serial;
    std::string kind;  // "debit" or "credit"
    // The purse: a sector's (key_mode, sector), or a purse file's
    // (app_id, file_id) when app_id is set.
    int32_t key_mode = 0;
    int32_t sector = 0;
    std::string app_id;
    std::string file_id;
    int32_t amount = 0;
    std::optional<int32_t> balance_before;
    std::optional<int32_t> balance_after;
    std::string state = kPending;
    std::string message;  // the library's words for a refusal or a lost answer
    bool published = false;
};

class Journal {
public:
    // Opens (creating when missing) the database at `path`, owner-only,
    // and settles what an earlier agent left pending. Throws
    // std::runtime_error with SQLite's words when it cannot.
    explicit Journal(const std::string& path);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The operation an application started under this key, if any.
    std::optional<Operation> find(const std::string& application, const std::string& key);
    // Writes a new pending row and returns it with its id; nullopt when the
    // application has a row under this key already (a replay).
    std::optional<Operation> begin(Operation op);
    void set_balance_before(int64_t id, int32_t balance);
    // Writes an outcome: state, the balance after (when known), message.
    void finish(int64_t id, const std::string& state, std::optional<int32_t> balance_after,
                const std::string& message);
    // The unknown rows of a card on a reader, oldest first.
    std::vector<Operation> unknown_of(const std::string& reader, const std::string& serial);
    // Rows whose outcome the broker has not acknowledged, oldest first.
    std::vector<Operation> unpublished();
    // Marks a row published, unless its outcome changed since `state` was sent.
    void mark_published(int64_t id, const std::string& state);
    std::optional<Operation> get(int64_t id);
    std::vector<Operation> all();

private:
    void exec(const char* sql);
    std::vector<Operation> select(const std::string& where, const std::vector<std::string>& texts);
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

// The resolution of an unknown operation from the balance read now.
const char* resolution_of(const Operation& op, int32_t balance_now);

}  // namespace icrw::serve
