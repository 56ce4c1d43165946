// The journal of money operations over SQLite (see journal.h).
#include "serve/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace icrw::serve {

namespace {

// The UNIQUE pair is what lets begin() recognise a replay, and AUTOINCREMENT keeps an id from
// being given to a second row. IF NOT EXISTS leaves an existing table untouched, so a column added
// here does not reach a database that was made earlier.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS operations ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " application TEXT NOT NULL, idempotency_key TEXT NOT NULL,"
    " reader TEXT NOT NULL, serial TEXT NOT NULL, kind TEXT NOT NULL,"
    " key_mode INTEGER NOT NULL, sector INTEGER NOT NULL, app_id TEXT NOT NULL, file_id TEXT NOT NULL,"
    " amount INTEGER NOT NULL,"
    " balance_before INTEGER, balance_after INTEGER,"
    " state TEXT NOT NULL, message TEXT NOT NULL DEFAULT '',"
    " published INTEGER NOT NULL DEFAULT 0,"
    " created TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),"
    " UNIQUE (application, idempotency_key))";

// operation_of reads these by position, counted from 0, so the order here and the indexes there
// must change together. A new column goes at the end, after file_id at 15.
constexpr const char* kColumns =
    "id, application, idempotency_key, reader, serial, kind, key_mode, sector, amount, balance_before, "
    "balance_after, state, message, published, app_id, file_id";

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("journal: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes SQLite
    // copy the text, so a temporary string may be bound. The setters return the statement so that
    // calls can be chained up to step().
    Statement& text(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int i, int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& maybe(int i, std::optional<int32_t> v) {
        if (v) sqlite3_bind_int64(stmt_, i, *v);
        else sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // One step: true while a row is there.
    bool step() {
        const int r = sqlite3_step(stmt_);
        if (r == SQLITE_ROW) return true;
        if (r == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("journal: ") + sqlite3_errmsg(db_));
    }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

std::string column_text(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    // SQLite gives a null pointer for a NULL column, and building a std::string from that is
    // undefined, so NULL reads as empty text.
    return t != nullptr ? reinterpret_cast<const char*>(t) : "";
}

std::optional<int32_t> column_maybe(sqlite3_stmt* s, int i) {
    // The type is asked first because SQLite converts NULL to 0 when it is read as an integer, and
    // a balance of 0 is a real balance. Recovery and resolution_of both depend on telling the two
    // apart.
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return static_cast<int32_t>(sqlite3_column_int64(s, i));
}

Operation operation_of(sqlite3_stmt* s) {
    Operation op;
    op.id = sqlite3_column_int64(s, 0);
    op.application = column_text(s, 1);
    op.idempotency_key = column_text(s, 2);
    op.reader = column_text(s, 3);
    op.serial = column_text(s, 4);
    op.kind = column_text(s, 5);
    op.key_mode = sqlite3_column_int(s, 6);
    op.sector = sqlite3_column_int(s, 7);
    op.amount = sqlite3_column_int(s, 8);
    op.balance_before = column_maybe(s, 9);
    op.balance_after = column_maybe(s, 10);
    op.state = column_text(s, 11);
    op.message = column_text(s, 12);
    op.published = sqlite3_column_int(s, 13) != 0;
    op.app_id = column_text(s, 14);
    op.file_id = column_text(s, 15);
    return op;
}

// The database file and its WAL companions are made owner-only before
// SQLite opens them: they name cards and amounts.
void make_owner_only(const std::string& path) {
    // The mode 0600 counts only when this call creates the file, hence the fchmod below for one
    // that exists. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic
    // link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("journal: cannot open " + path);
    // One made before with a wider mode is narrowed; SQLite gives its WAL
    // and shared-memory files the database's mode.
    struct stat st {};
    // Both checks work on the open descriptor and not on the path, so they concern the very file
    // that was opened.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool narrowed = regular && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!narrowed) throw std::runtime_error("journal: " + path + " is not a regular file of ours");
}

}  // namespace

Journal::Journal(const std::string& path) {
    // Whatever is created until the mask is put back gets no group or other permissions. The mask
    // belongs to the process, so the failure path has to restore it as well.
    const mode_t before = ::umask(077);
    try {
        make_owner_only(path);
    } catch (...) {
        ::umask(before);
        throw;
    }
    // SQLITE_OPEN_CREATE is left out: make_owner_only has created the file by now, and an empty
    // file is a valid new database to SQLite.
    const int r = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    ::umask(before);
    if (r != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the error text and must be
        // closed. The text is copied first because it belongs to that handle.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("journal: " + why);
    }
    // Waits up to 5000 milliseconds for a lock that another connection holds before a statement
    // fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    // FULL: every commit is on the disk, WAL included, before it returns.
    exec("PRAGMA synchronous=FULL");
    exec(kSchema);
    // What a killed agent left: with no balance before, the operation's
    // frame was never sent; with one, it may have been.
    exec("UPDATE operations SET state='not_applied', message='the agent stopped before the operation was sent' "
         "WHERE state='pending' AND balance_before IS NULL");
    // This takes every row that is still pending, so it must run after the update above. In the
    // other order, operations that were never sent would become unknown too.
    exec("UPDATE operations SET state='unknown', message='the agent stopped during the operation' "
         "WHERE state='pending'");
}

Journal::~Journal() { sqlite3_close(db_); }

void Journal::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The text is allocated by SQLite, so it is copied and then released with sqlite3_free
        // before the throw.
        const std::string why = error != nullptr ? error : "failed";
        sqlite3_free(error);
        throw std::runtime_error("journal: " + why);
    }
}

// The caller must hold mutex_, which is not recursive and so is not taken here. The where text is
// pasted into the SQL, so values belong in texts: the first is bound to ?1, the second to ?2.
std::vector<Operation> Journal::select(const std::string& where, const std::vector<std::string>& texts) {
    Statement s(db_, std::string("SELECT ") + kColumns + " FROM operations " + where);
    for (std::size_t i = 0; i < texts.size(); ++i) s.text(static_cast<int>(i) + 1, texts[i]);
    std::vector<Operation> out;
    while (s.step()) out.push_back(operation_of(s.get()));
    return out;
}

std::optional<Operation> Journal::find(const std::string& application, const std::string& key) {
    const std::lock_guard lock(mutex_);
    auto rows = select("WHERE application=?1 AND idempotency_key=?2", {application, key});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::optional<Operation> Journal::begin(Operation op) {
    const std::lock_guard lock(mutex_);
    // OR IGNORE turns a second insert under the same application and key into no change instead of
    // an error. The test and the write are thus one statement, and two simultaneous requests
    // cannot both get a row.
    Statement s(db_,
                "INSERT OR IGNORE INTO operations (application, idempotency_key, reader, serial, kind, key_mode, "
                "sector, amount, app_id, file_id, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending')");
    s.text(1, op.application).text(2, op.idempotency_key).text(3, op.reader).text(4, op.serial).text(5, op.kind);
    s.integer(6, op.key_mode).integer(7, op.sector).integer(8, op.amount).text(9, op.app_id).text(10, op.file_id);
    s.step();
    // The change count and the last row id belong to the connection, not to the statement. They
    // are right only because mutex_ is held since the insert.
    if (sqlite3_changes(db_) == 0) return std::nullopt;
    op.id = sqlite3_last_insert_rowid(db_);
    op.state = kPending;
    return op;
}

// Must be written before the operation's frame is sent. If the agent were killed after sending but
// before this write, the next start would settle the row as not_applied although the card may have
// changed.
void Journal::set_balance_before(int64_t id, int32_t balance) {
    const std::lock_guard lock(mutex_);
    Statement s(db_, "UPDATE operations SET balance_before=?1 WHERE id=?2");
    s.integer(1, balance).integer(2, id).step();
}

void Journal::finish(int64_t id, const std::string& state, std::optional<int32_t> balance_after,
                     const std::string& message) {
    const std::lock_guard lock(mutex_);
    // A new outcome is news: published anew.
    Statement s(db_, "UPDATE operations SET state=?1, balance_after=?2, message=?3, published=0 WHERE id=?4");
    // An absent balance is stored as NULL and replaces one written earlier. The balance before is
    // left alone, as resolution_of needs it later.
    s.text(1, state).maybe(2, balance_after).text(3, message).integer(4, id).step();
}

std::vector<Operation> Journal::unknown_of(const std::string& reader, const std::string& serial) {
    const std::lock_guard lock(mutex_);
    return select("WHERE state='unknown' AND reader=?1 AND serial=?2 ORDER BY id", {reader, serial});
}

std::vector<Operation> Journal::unpublished() {
    const std::lock_guard lock(mutex_);
    // Pending rows have no outcome to report yet. The state is spelled out in the SQL here and in
    // the constructor, so it must stay equal to kPending.
    return select("WHERE published=0 AND state<>'pending' ORDER BY id", {});
}

void Journal::mark_published(int64_t id, const std::string& state) {
    const std::lock_guard lock(mutex_);
    // If "unknown" was sent and the row became "applied" before the acknowledgement came, the
    // state no longer matches. Nothing is updated, and the row stays unpublished until its new
    // outcome is acknowledged.
    Statement s(db_, "UPDATE operations SET published=1 WHERE id=?1 AND state=?2");
    s.integer(1, id).text(2, state).step();
}

std::optional<Operation> Journal::get(int64_t id) {
    const std::lock_guard lock(mutex_);
    // The id is bound as text, and SQLite converts it to a number for the comparison with the
    // INTEGER column.
    auto rows = select("WHERE id=?1", {std::to_string(id)});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::vector<Operation> Journal::all() {
    const std::lock_guard lock(mutex_);
    return select("ORDER BY id", {});
}

const char* resolution_of(const Operation& op, int32_t balance_now) {
    if (!op.balance_before) return kNotApplied;
    // Every kind but "credit" lowers the balance, kCpuDebit included. The sum is made in 64 bits
    // because a balance and an amount near the 32-bit limit would overflow together.
    const int64_t change = op.kind == "credit" ? int64_t{op.amount} : -int64_t{op.amount};
    // For a debit of 300 from 1000, a balance of 700 now means applied, 1000 means not applied,
    // and 900 is uncertain. With an amount of 0 both balances are equal, so the test for 0 lets it
    // fall through to not applied.
    if (op.amount != 0 && balance_now == *op.balance_before + change) return kApplied;
    if (balance_now == *op.balance_before) return kNotApplied;
    return kUncertain;
}

}  // namespace icrw::serve
