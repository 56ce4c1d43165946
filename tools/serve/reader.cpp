// One reader of the station on a thread and a library session of its own
// (see reader.h). In this file: the thread and its jobs, the reader's and
// the card's state, keys, the block and purse calls, the journaled debit
// and the resolution of unknown ones, the pass-through scripts.
#include "serve/reader.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/connection.h"
#include "common/keys.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"

namespace icrw::serve {

namespace {

using icrw::tool::check;
using icrw::tool::CommandFailure;
using icrw::tool::library_problem;

constexpr int32_t kPort = 1;  // each session maps its own COM 1 to the reader's device
// The longest a wait for a card or its leaving lasts before the thread
// looks at its jobs again: a job cancels the wait, and one that comes just
// before the wait begins waits this long at most.
constexpr int32_t kWaitSliceMs = 500;
constexpr auto kIdleWhileDown = std::chrono::milliseconds(250);
constexpr auto kReopenEvery = std::chrono::seconds(2);
constexpr int32_t kLinkFailure = -1;

[[noreturn]] void refuse(const std::string& message) {
    icrw::tool::Problem p;
    p.message = message;
    p.exit_code = icrw::tool::kExitUsage;
    throw CommandFailure(p);
}

// Opens the card in the field: its serial number, or nullopt when the
// field is empty; a link failure throws.
std::optional<std::string> card_in_field() {
    std::array<char, ICRW_SIZE_OPENCARD_H_OUT> serial{};
    const int32_t result = opencard_h(serial.data());
    if (result == 0) return std::string(serial.data());
    if (result == kLinkFailure) check(result, "opencard_h");
    return std::nullopt;
}

// A trailer read gives key B (and, from some cards, key A) among its
// bytes: both are masked by where they stand, whatever the card gave.
void mask_trailer_keys(std::string& hex) {
    constexpr std::size_t kKeyBFrom = 2 * (icrw::tool::kBlockSize - protocol::kKeySize);
    for (std::size_t i = 0; i < hex.size(); ++i)
        if (i < icrw::tool::kKeyHexSize || i >= kKeyBFrom) hex[i] = '*';
}

nlohmann::json operation_json(const Operation& op) {
    nlohmann::json j{{"id", op.id},          {"reader", op.reader}, {"serial", op.serial},
                     {"kind", op.kind},      {"sector", op.sector}, {"amount", op.amount},
                     {"state", op.state},    {"message", op.message}};
    if (!op.app_id.empty()) {
        j.erase("sector");
        j["file"] = op.app_id + "/" + op.file_id;
    }
    j["balance_before"] = op.balance_before ? nlohmann::json(*op.balance_before) : nlohmann::json();
    j["balance_after"] = op.balance_after ? nlohmann::json(*op.balance_after) : nlohmann::json();
    return j;
}

}  // namespace

std::string operation_event_json(const Operation& op) { return operation_json(op).dump(); }

Reader::Reader(ReaderConfig config, EventHub& events, Journal& journal)
    : config_(std::move(config)), events_(events), journal_(journal) {
    thread_ = std::thread([this] { loop(); });
}

Reader::~Reader() { stop(); }

void Reader::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string Reader::state_json() const {
    const std::lock_guard lock(mutex_);
    nlohmann::json j{{"name", config_.name}, {"up", up_}};
    j["card"] = card_.empty() ? nlohmann::json() : nlohmann::json(card_);
    return j.dump();
}

template <typename Result>
Result Reader::run(std::function<Result()> job) {
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    std::future<Result> done = task->get_future();
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) refuse("the agent is stopping");
        jobs_.push_back([task] { (*task)(); });
    }
    wake_.notify_all();
    // The thread may be in a wait for the card: the job comes first.
    icrw_wait_cancel(session_);
    return done.get();
}

void Reader::loop() {
    const int32_t session = icrw_session_new();
    session_ = session;
    if (session < 0 || icrw_session_use(session) != 0) {
        set_up(false, "no library session is free");
        return;
    }
    icrw_map_port(kPort, config_.device.c_str());
    serve_jobs_and_poll();
    close_reader();
    icrw_session_use(0);
    icrw_session_free(session);
}

void Reader::serve_jobs_and_poll() {
    auto next_open = std::chrono::steady_clock::now();
    for (;;) {
        std::function<void()> job;
        bool up = false;
        {
            std::unique_lock lock(mutex_);
            if (!up_) wake_.wait_for(lock, kIdleWhileDown, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                // A caller still waiting gets its answer, not a hang.
                for (auto& j : jobs_) j();
                jobs_.clear();
                return;
            }
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            up = up_;
        }
        if (!up && std::chrono::steady_clock::now() >= next_open) {
            next_open = std::chrono::steady_clock::now() + kReopenEvery;
            try_open_reader();
        }
        if (job) job();
        else if (up) follow_card();
    }
}

void Reader::try_open_reader() {
    if (config_.baud != 0) changebaudrate(config_.baud);
    // The reader's clock is set to the station's at every open.
    std::array<char, ICRW_SIZE_GET_TIME_OUT> clock{};
    get_time(clock.data());
    const int32_t result = open_reader(kPort, clock.data());
    if (result == 0) return set_up(true, "");
    const std::string why = library_problem(result, "open_reader").message;
    // A refusal can leave the port open: the next try starts clean.
    close_reader();
    set_up(false, why);
}

void Reader::set_up(bool up, const std::string& why) {
    {
        const std::lock_guard lock(mutex_);
        if (up_ == up) return;
        up_ = up;
        if (!up) card_.clear();
    }
    nlohmann::json j{{"reader", config_.name}, {"status", up ? "online" : "offline"}};
    if (!why.empty()) j["message"] = why;
    events_.publish("reader", j.dump());
}

void Reader::set_card(const std::string& serial) {
    std::string left;
    {
        const std::lock_guard lock(mutex_);
        if (card_ == serial) return;
        left = card_;
        card_ = serial;
    }
    if (!left.empty()) events_.publish("card", nlohmann::json{{"reader", config_.name}, {"serial", left}, {"present", false}}.dump());
    if (serial.empty()) return;
    events_.publish("card", nlohmann::json{{"reader", config_.name}, {"serial", serial}, {"present", true}}.dump());
    // A card seen again settles what the journal could not.
    try {
        resolve_unknown(serial);
    } catch (const CommandFailure&) {
        // The card left again: its unknown debits wait for the next time.
    }
}

// One slice of waiting: for a card when the field was empty, for it to
// leave (or another to take its place) when one was in it.
void Reader::follow_card() {
    const bool had_card = [this] { const std::lock_guard lock(mutex_); return !card_.empty(); }();
    std::array<char, ICRW_SIZE_ICRW_WAIT_CARD_SERIAL> serial{};
    static_assert(ICRW_SIZE_ICRW_WAIT_CARD_SERIAL == ICRW_SIZE_ICRW_WAIT_REMOVAL_SERIAL);
    const int32_t r = had_card ? icrw_wait_removal(kWaitSliceMs, serial.data())
                               : icrw_wait_card(kWaitSliceMs, serial.data());
    if (r == kLinkFailure) {
        const std::string why = library_problem(r, had_card ? "icrw_wait_removal" : "icrw_wait_card").message;
        close_reader();
        return set_up(false, why);
    }
    try {
        if (r == 0) set_card(had_card ? "" : serial.data());
        else if (r == ICRW_WAIT_OTHER_CARD) set_card(serial.data());
    } catch (const CommandFailure& f) {
        if (f.problem.exit_code == icrw::tool::kExitLink) {
            close_reader();
            set_up(false, f.problem.message);
        }
    }
}

// The card in the field now, opened; a link failure also marks the reader
// down, so that it is opened again.
std::string Reader::card_now() {
    try {
        const std::optional<std::string> serial = card_in_field();
        if (!serial) {
            set_card("");
            refuse("no card in the field of reader " + config_.name);
        }
        set_card(*serial);
        return *serial;
    } catch (const CommandFailure& f) {
        if (f.problem.exit_code == icrw::tool::kExitLink) {
            close_reader();
            set_up(false, f.problem.message);
        }
        throw;
    }
}

void Reader::load_sector_key(int32_t key_mode, int32_t sector) {
    std::optional<std::string> key;
    if (config_.keys && sector >= 0 && sector < icrw::tool::kSectors)
        key = (key_mode == icrw::tool::kKeyB ? config_.keys->b : config_.keys->a)[static_cast<std::size_t>(sector)];
    if (!key) refuse("the key file of reader " + config_.name + " has no key " + (key_mode == 1 ? "B" : "A") +
                     " for sector " + std::to_string(sector));
    icrw::tool::load_key(key_mode, sector, *key);
}

std::string Reader::open_card() {
    return run<std::string>([this] { return card_now(); });
}

std::string Reader::read_block(int32_t key_mode, int32_t block) {
    return run<std::string>([=, this] {
        card_now();
        load_sector_key(key_mode, icrw::tool::sector_of(block));
        std::array<char, ICRW_SIZE_READBLOCK_H_OUT> out{};
        check(readblock_h(key_mode, block, out.data()), "readblock_h");
        std::string hex(out.data());
        out.fill(0);
        if (icrw::tool::is_trailer_block(block)) mask_trailer_keys(hex);
        return hex;
    });
}

void Reader::write_block(int32_t key_mode, int32_t block, const std::string& hex) {
    run<int>([=, this] {
        if (icrw::tool::is_trailer_block(block)) refuse("a sector trailer holds keys: the agent does not write it");
        card_now();
        load_sector_key(key_mode, icrw::tool::sector_of(block));
        check(writeblock_h(key_mode, block, hex.c_str()), "writeblock_h");
        return 0;
    });
}

int32_t Reader::check_purse_file(const std::string& app_id, const std::string& file_id) {
    return run<int32_t>([=, this] {
        card_now();
        Operation where;
        where.app_id = app_id;
        where.file_id = file_id;
        int32_t value = 0;
        check(read_purse(where, value), "check_purse_file");
        return value;
    });
}

int32_t Reader::read_purse(const Operation& op, int32_t& balance) {
    if (op.kind == kCpuDebit) return ::progetbalance(op.app_id.c_str(), &balance);
    if (op.app_id.empty()) {
        load_sector_key(op.key_mode, op.sector);
        return ::check_purse(op.key_mode, op.sector, 0, &balance);
    }
    // The reader finds the file's sectors through the directory, with key A
    // of every sector the key file knows.
    if (config_.keys)
        icrw::tool::load_key_a_everywhere(icrw::tool::Keys::of_file(*config_.keys, "the key file", icrw::tool::kKeyA));
    return ::check_purse_file(op.app_id.c_str(), op.file_id.c_str(), 0, &balance);
}

int32_t Reader::change_purse(const Operation& op, int32_t& balance) {
    if (op.kind == kCpuDebit) {
        std::array<char, ICRW_SIZE_PRODECREMENT_H_OUT> out{};
        const int32_t r = ::prodecrement_h(op.app_id.c_str(), op.amount, card_data_.c_str(), out.data());
        if (r == 0) balance = icrw::tool::le_value(out.data());
        return r;
    }
    if (op.kind == "credit") {
        std::array<char, ICRW_SIZE_INCREMENT_OUT> out{};
        const int32_t r = ::increment(op.app_id.c_str(), op.file_id.c_str(), op.amount, out.data());
        if (r == 0) balance = icrw::tool::le_value(out.data());
        return r;
    }
    if (op.app_id.empty()) return ::decrement_purse(op.key_mode, op.sector, op.amount, &balance);
    return ::decrement_purse_file(op.app_id.c_str(), op.file_id.c_str(), op.amount, &balance);
}

int32_t Reader::check_cpu_purse(const std::string& app_id) {
    return run<int32_t>([=, this] {
        card_now();
        int32_t value = 0;
        check(::progetbalance(app_id.c_str(), &value), "progetbalance");
        return value;
    });
}

int32_t Reader::check_purse(int32_t key_mode, int32_t sector) {
    return run<int32_t>([=, this] {
        card_now();
        load_sector_key(key_mode, sector);
        int32_t value = 0;
        check(::check_purse(key_mode, sector, 0, &value), "check_purse");
        return value;
    });
}

void Reader::resolve_unknown(const std::string& serial) {
    for (Operation op : journal_.unknown_of(config_.name, serial)) {
        int32_t now = 0;
        check(read_purse(op, now), "check_purse");
        op.state = resolution_of(op, now);
        op.balance_after = now;
        op.message = "resolved by reading the purse back";
        journal_.finish(op.id, op.state, now, op.message);
        events_.publish("operation", operation_event_json(op));
    }
}

Operation Reader::money(const MoneyRequest& request) {
    return run<Operation>([&, this] { return money_on_card(request); });
}

Operation Reader::money_on_card(const MoneyRequest& request) {
    const std::string serial = card_now();
    // Earlier unknown operations first: their resolution compares
    // balances, which this one is about to change.
    resolve_unknown(serial);
    Operation row;
    row.application = request.application;
    row.idempotency_key = request.idempotency_key;
    row.reader = config_.name;
    row.serial = serial;
    row.kind = request.kind;
    row.key_mode = request.key_mode;
    row.sector = request.sector;
    row.app_id = request.app_id;
    row.file_id = request.file_id;
    row.amount = request.amount;
    card_data_ = request.card_data;
    std::optional<Operation> begun = journal_.begin(row);
    if (!begun) return *journal_.find(request.application, request.idempotency_key);
    Operation op = *begun;
    const auto finish = [&](const char* state, std::optional<int32_t> after, const std::string& message) {
        op.state = state;
        op.balance_after = after;
        op.message = message;
        journal_.finish(op.id, state, after, message);
        events_.publish("operation", operation_event_json(op));
        return op;
    };
    int32_t before = 0;
    try {
        if (const int32_t r = read_purse(op, before); r != 0)
            return finish(kRefused, std::nullopt, library_problem(r, "check_purse").message);
    } catch (const CommandFailure& f) {
        return finish(kRefused, std::nullopt, f.problem.message);
    }
    // On the disk before the operation's frame goes out.
    journal_.set_balance_before(op.id, before);
    op.balance_before = before;
    int32_t after = 0;
    const int32_t r = change_purse(op, after);
    if (r == 0) return finish(kDone, after, "");
    const icrw::tool::Problem p = library_problem(
        r, op.kind == "credit" ? "increment" : op.kind == kCpuDebit ? "prodecrement_h" : "decrement_purse");
    // Only a failure without any validated answer leaves the outcome open:
    // a status byte is the card's refusal, a refused argument sent nothing.
    const bool answer_lost = p.reader_status < 0 && p.exit_code != icrw::tool::kExitUsage;
    return finish(answer_lost ? kUnknown : kRefused, std::nullopt, p.message);
}

ScriptResult Reader::script(const std::vector<std::string>& apdus, bool sam) {
    if (!sam) card_now();
    ScriptResult result;
    for (const std::string& apdu : apdus) {
        std::array<char, ICRW_SIZE_PRO_COMMAND_H_OUT> out{};
        static_assert(ICRW_SIZE_PRO_COMMAND_H_OUT == ICRW_SIZE_SAM_COMMAND_H_OUT);
        const int32_t r = sam ? sam_command_h(apdu.c_str(), out.data()) : pro_command_h(apdu.c_str(), out.data());
        if (r != 0) {
            result.failure = library_problem(r, sam ? "sam_command_h" : "pro_command_h").message;
            break;
        }
        result.answers.emplace_back(out.data());
    }
    return result;
}

ScriptResult Reader::card_script(const std::vector<std::string>& apdus) {
    return run<ScriptResult>([&, this] { return script(apdus, false); });
}

ScriptResult Reader::sam_script(const std::vector<std::string>& apdus) {
    return run<ScriptResult>([&, this] { return script(apdus, true); });
}

std::string Reader::sam_reset() {
    return run<std::string>([] {
        std::array<char, ICRW_SIZE_SAM_RESET_H_OUT> out{};
        check(::sam_reset_h(out.data()), "sam_reset_h");
        return std::string(out.data());
    });
}

}  // namespace icrw::serve
