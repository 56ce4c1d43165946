// The application API of the station agent (see api.h). In this file: the
// credentials and their reloading, the checks in front of every route,
// the answers, the routes as a table of named handlers, the event stream.
#include "serve/api.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/arguments.h"
#include "common/failure.h"
#include "common/keys.h"
#include "http/http_gate.h"
#include "icrw/icrw_ext.h"

namespace icrw::serve {

namespace {

using nlohmann::json;
using icrw::tool::CommandFailure;

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kBearer = "Bearer ";
// Counted in bytes: a key of 128 passes and one of 129 gets a 400. The refusal in the money routes
// spells the number out, so change both together.
constexpr std::size_t kMaxIdempotencyKey = 128;
// The card data a CPU card's debit carries.
constexpr std::size_t kCpuCardDataSize = ICRW_SIZE_PRODECREMENT_DATA;
constexpr std::size_t kMaxScript = 64;
// The longest a stream waits for news before it writes a keep-alive line; a client that has gone
// is noticed at such a write.
constexpr auto kStreamBeat = std::chrono::seconds(15);
// Event streams hold a worker each: some workers stay for the calls.
constexpr int kMaxStreams = 4;
constexpr std::size_t kWorkers = kMaxStreams + 4;

// Modification time in nanoseconds, or -1 when stat fails. A file that disappears therefore also
// counts as a change for refresh(), since -1 differs from the time kept before. 2 s and 5 ns give
// 2000000005.
long long mtime_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), kJson);
}

// Fills in the answer but does not end the handler: the caller must return right after it, or
// later code would overwrite the refusal.
void refuse(httplib::Response& res, int status, const std::string& message) {
    answer(res, status, json{{"ok", false}, {"message", message}});
}

// How a failure of the library reads over HTTP: a wrong argument 400, a
// link that failed 503, the card's or reader's refusal 422.
void answer_failure(httplib::Response& res, const icrw::tool::Problem& p) {
    const int status = p.exit_code == icrw::tool::kExitUsage ? 400
                       : p.exit_code == icrw::tool::kExitLink ? 503
                                                                : 422;
    json body{{"ok", false}, {"message", icrw::tool::problem_message(p)}, {"error", p.error_number}};
    // A negative status means the reader gave none, and the field is then left out of the answer.
    if (p.reader_status >= 0) body["reader_status"] = p.reader_status;
    answer(res, status, body);
}

// An empty text means key A, so callers can pass a missing query parameter or body field straight
// through. There is no return after the last line: usage_failure leaves by throwing.
int32_t key_mode_of(const std::string& key) {
    if (key.empty() || key == "A" || key == "a") return icrw::tool::kKeyA;
    if (key == "B" || key == "b") return icrw::tool::kKeyB;
    icrw::tool::usage_failure("key must be A or B");
}

int32_t number_in(const std::string& text, int32_t low, int32_t high, const char* what) {
    // Nine digits at most keeps std::stoi from overflowing, as 999999999 is below 2147483647.
    // Signs and spaces are refused too, and so is a ten-digit text made up of leading zeros.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        icrw::tool::usage_failure(std::string(what) + " must be a number");
    const int32_t n = std::stoi(text);
    if (n < low || n > high)
        icrw::tool::usage_failure(std::string(what) + " must be within " + std::to_string(low) + ".." +
                                  std::to_string(high));
    return n;
}

// The token of an "Authorization: Bearer TOKEN" header; empty without one.
std::string bearer_token(const httplib::Request& req) {
    // The prefix must match exactly, capital B and one space included. Anything else yields an
    // empty token, which same_secret matches with no application.
    const std::string authorization = req.get_header_value("Authorization");
    return authorization.rfind(kBearer, 0) == 0 ? authorization.substr(std::char_traits<char>::length(kBearer))
                                                : std::string();
}

json body_of(const httplib::Request& req) {
    // No body counts as an empty object, so a missing field is reported by the route's own checks
    // or takes its default.
    if (req.body.empty()) return json::object();
    // With exceptions turned off, a malformed text parses to a discarded value. That is not an
    // object either, so the check below catches both cases.
    json j = json::parse(req.body, nullptr, false);
    if (!j.is_object()) icrw::tool::usage_failure("the request's body must be a JSON object");
    return j;
}

std::vector<std::string> apdus_of(const json& body) {
    // The order matters: operator[] on a const object requires the field to exist, so contains()
    // has to come first.
    if (!body.contains("apdus") || !body["apdus"].is_array() || body["apdus"].empty() ||
        body["apdus"].size() > kMaxScript)
        icrw::tool::usage_failure("apdus must be a list of 1 to " + std::to_string(kMaxScript) + " hex texts");
    std::vector<std::string> out;
    for (const json& a : body["apdus"]) {
        if (!a.is_string()) icrw::tool::usage_failure("each APDU must be hex text");
        out.push_back(icrw::tool::upper(a.get<std::string>()));
    }
    return out;
}

// A script that fails midway is still answered with the replies in r.answers beside the message.
// Both script routes send this with status 200, so clients must look at "ok".
json script_json(const ScriptResult& r) {
    json j{{"ok", !r.failure}, {"answers", r.answers}};
    if (r.failure) j["message"] = *r.failure;
    return j;
}

// One server-sent event: the empty line at the end closes it, and the id is what a client sends
// back as Last-Event-ID. The JSON must hold no line feed, which would cut the data field short.
std::string event_text(const Event& e) {
    return "id: " + std::to_string(e.sequence) + "\nevent: " + e.type + "\ndata: " + e.json + "\n\n";
}

}  // namespace

// Differences are gathered in diff with no early exit, so the number of steps follows the length
// of the given text and not the place of the first mismatch. The index wraps to stay inside a
// shorter secret: "abc" against "ab" reads positions 0, 1, 0, and the unequal lengths have already
// set diff to 1. An empty secret matches nothing; the divisor 1 avoids a modulo by zero.
bool same_secret(const std::string& given, const std::string& expected) {
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i % (expected.empty() ? 1 : expected.size())]);
    return diff == 0 && !expected.empty();
}

// mtime_ is computed from path_, because config_path has been moved from by then. Members are
// initialised in the order of their declaration, so path_ must stay declared before mtime_.
Credentials::Credentials(std::string config_path, const Config& config)
    : path_(std::move(config_path)), mtime_(mtime_of(path_)), applications_(config.applications),
      origins_(config.origins) {}

// Call with mutex_ held, as both callers do: it replaces the lists they go on to read. Without a
// path the credentials given at construction stay in force.
void Credentials::refresh() {
    if (path_.empty()) return;
    const long long now = mtime_of(path_);
    if (now == mtime_) return;
    // Recorded before loading, so a broken file is read and reported once and not again at each
    // request. The next change of its time brings another attempt.
    mtime_ = now;
    try {
        // Loaded into a local first: a throw leaves both lists whole and readable_ alone shuts the
        // door. Other settings in the file are not taken over here.
        const Config c = load_config(path_);
        applications_ = c.applications;
        origins_ = c.origins;
        readable_ = true;
        std::fprintf(stderr, "icrw serve: the configuration changed: %zu applications\n", applications_.size());
    } catch (const std::exception& e) {
        // Fail closed: a file half-written or broken admits nobody.
        readable_ = false;
        std::fprintf(stderr, "icrw serve: the configuration no longer reads, every request is refused: %s\n",
                     e.what());
    }
}

// An empty result means that no application holds this token, which admitted() turns into a 401.
// An application therefore needs a name that is not empty.
std::string Credentials::application_of(const std::string& token) {
    const std::lock_guard lock(mutex_);
    refresh();
    if (!readable_) return {};
    // In the loop below same_secret must stay to the left of &&. With the operands swapped, the
    // comparisons would stop at the first match.
    std::string found;
    // Every token is compared, so that the time taken names none of them.
    for (const Application& a : applications_)
        if (same_secret(token, a.token) && found.empty()) found = a.name;
    return found;
}

bool Credentials::origin_allowed(const std::string& origin) {
    const std::lock_guard lock(mutex_);
    refresh();
    if (!readable_) return false;
    for (const std::string& o : origins_)
        if (o == origin) return true;
    return false;
}

ApiServer::ApiServer(const Config& config, Credentials& credentials, std::vector<std::unique_ptr<Reader>>& readers,
                     Journal& journal, EventHub& events)
    : config_(config), credentials_(credentials), readers_(readers), journal_(journal), events_(events) {
    // Limits not set here keep the defaults of GateLimits. The server must exist before routes()
    // runs, which registers its handlers on it.
    icrw::http::GateLimits limits;
    limits.workers = kWorkers;
    limits.log_name = "icrw serve";
    http_ = std::make_unique<icrw::http::GatedServer>(limits);
    routes();
}

// May run after an explicit stop(), so the calls made there have to bear being repeated.
ApiServer::~ApiServer() { stop(); }

// Returns the port in use, or -1 on failure. Configured port 0 takes whichever port is free. It
// has to succeed before serve(), and host_allowed() builds the accepted Host values from the port_
// stored here.
int ApiServer::bind() {
    port_ = config_.port == 0 ? http_->bind_to_any_port(config_.address)
                              : (http_->bind_to_port(config_.address, config_.port) ? config_.port : -1);
    return port_;
}

// Blocks the calling thread until the server is stopped, so stop() has to come from another one.
void ApiServer::serve() { http_->listen_after_bind(); }

// The events close first: an open stream ends when its provider next looks at closed(), and its
// worker is free again. The server waits for its workers as it winds down, so a stream still
// running would delay that.
void ApiServer::stop() {
    events_.close();
    http_->stop();
    http_->close_gate();
}

// Compares the whole header, port included. With port_ 8080, "localhost:8080" passes while plain
// "localhost" needs an entry in config_.hosts. A web page whose own name resolves to this machine
// sends that name and is refused.
bool ApiServer::host_allowed(const std::string& host) const {
    const std::string port = ":" + std::to_string(port_);
    for (const std::string& own : {"127.0.0.1" + port, "localhost" + port, config_.address + port})
        if (host == own) return true;
    for (const std::string& h : config_.hosts)
        if (host == h) return true;
    return false;
}

// The checks in front of every route; false when the request was answered.
bool ApiServer::admitted(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req.get_header_value("Host"))) {
        refuse(res, 421, "this agent does not answer to that Host");
        return false;
    }
    const std::string origin = req.get_header_value("Origin");
    // Browsers send Origin with cross-origin calls; programs usually send none and go on to the
    // token check.
    if (!origin.empty()) {
        if (!credentials_.origin_allowed(origin)) {
            refuse(res, 403, "this origin is not allowed");
            return false;
        }
        // Set before the token is checked, so that a page can also read a 401 or a later failure.
        // Vary keeps a cache from handing this answer to another origin.
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        res.set_header("Access-Control-Expose-Headers", "Idempotent-Replayed");
    }
    if (req.method == "OPTIONS") {
        // A preflight carries no token; the allowed origin is enough for it.
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key");
        // A browser may reuse the preflight for 600 seconds. An origin withdrawn meanwhile is
        // still refused, because the check above runs again on the call itself.
        res.set_header("Access-Control-Max-Age", "600");
        res.status = 204;
        return false;
    }
    if (credentials_.application_of(bearer_token(req)).empty()) {
        res.set_header("WWW-Authenticate", "Bearer");
        refuse(res, 401, "a valid bearer token is needed");
        return false;
    }
    return true;
}

// The pointer is borrowed: readers_ keeps ownership, so the list must not change while handlers
// run. Null stands for an unknown name.
Reader* ApiServer::reader_of(const std::string& name) {
    for (auto& r : readers_)
        if (r->name() == name) return r.get();
    return nullptr;
}

void ApiServer::routes() {
    using Handler = std::function<void(const httplib::Request&, httplib::Response&, Reader*)>;
    // Each call on a named reader: the reader found, failures answered.
    const auto on_reader = [this](Handler h) {
        // The handler is captured by value, since the server keeps this lambda long after routes()
        // has returned and its locals are gone.
        return [this, h](const httplib::Request& req, httplib::Response& res) {
            Reader* reader = reader_of(req.matches[1]);
            if (reader == nullptr) return refuse(res, 404, "no reader of that name");
            try {
                // Failures of other types pass through to the exception handler set below.
                h(req, res, reader);
            } catch (const CommandFailure& f) {
                answer_failure(res, f.problem);
            }
        };
    };
    // The pre-routing step hands nothing on to the routes, so a route that needs the application's
    // name looks it up again from the same header.
    const auto application = [this](const httplib::Request& req) {
        return credentials_.application_of(bearer_token(req));
    };
    httplib::Server& http = *http_;
    // Runs before the path is matched, so an unknown path without a valid token gets a 401 and not
    // a 404. Handled sends the answer as admitted() left it.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                  : httplib::Server::HandlerResponse::Handled;
    });
    // A field of the wrong type in a body (a number for "key", say) is the
    // caller's mistake, answered as such.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
        // Rethrown to sort it by type. json::exception derives from std::exception, so its catch
        // has to stand first.
        try {
            std::rethrow_exception(e);
        } catch (const json::exception&) {
            refuse(res, 400, "the request's body has a field of the wrong type");
        } catch (const std::exception&) {
            refuse(res, 500, "the agent failed on this request");
        }
    });
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // The path and the status only: bodies and headers may hold tokens.
        std::fprintf(stderr, "icrw serve: %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });

    http.Get("/v1/readers", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        // state_json() returns text; parsing it nests the state as an object instead of a quoted
        // string.
        for (auto& r : readers_) list.push_back(json::parse(r->state_json()));
        answer(res, 200, json{{"ok", true}, {"station", config_.station}, {"readers", list}});
    });
    http.Get(R"(/v1/readers/([^/]+))", on_reader([](const auto&, auto& res, Reader* r) {
        answer(res, 200, json{{"ok", true}, {"reader", json::parse(r->state_json())}});
    }));
    http.Post(R"(/v1/readers/([^/]+)/card)", on_reader([](const auto&, auto& res, Reader* r) {
        answer(res, 200, json{{"ok", true}, {"serial", r->open_card()}});
    }));
    http.Get(R"(/v1/readers/([^/]+)/blocks/(\d+))", on_reader([](const auto& req, auto& res, Reader* r) {
        // The pattern accepts digits of any length, so the range is checked here: the last valid
        // block is kBlocks - 1, and a higher one gets a 400.
        const int32_t block = number_in(req.matches[2], 0, icrw::tool::kBlocks - 1, "block");
        const int32_t mode = key_mode_of(req.get_param_value("key"));
        answer(res, 200, json{{"ok", true}, {"block", block}, {"data", r->read_block(mode, block)}});
    }));
    http.Put(R"(/v1/readers/([^/]+)/blocks/(\d+))", on_reader([](const auto& req, auto& res, Reader* r) {
        const int32_t block = number_in(req.matches[2], 0, icrw::tool::kBlocks - 1, "block");
        const json body = body_of(req);
        // A missing "key" gives an empty text and so key A. A value of another type throws a
        // json::exception, answered with a 400 before the card is written.
        const int32_t mode = key_mode_of(body.value("key", ""));
        const std::string data =
            icrw::tool::hex_argument(body.value("data", ""), "data", icrw::tool::kBlockHexSize);
        r->write_block(mode, block, data);
        answer(res, 200, json{{"ok", true}, {"block", block}});
    }));
    http.Get(R"(/v1/readers/([^/]+)/purses/(\d+))", on_reader([](const auto& req, auto& res, Reader* r) {
        const int32_t sector = number_in(req.matches[2], 0, icrw::tool::kSectors - 1, "sector");
        const int32_t mode = key_mode_of(req.get_param_value("key"));
        answer(res, 200, json{{"ok", true}, {"sector", sector}, {"balance", r->check_purse(mode, sector)}});
    }));
    // A debit or credit: the purse from the path, the amount and key from
    // the body, the idempotency key from its header.
    const auto money = [this, application](bool by_file, bool cpu) {
        return [this, application, by_file, cpu](const httplib::Request& req, httplib::Response& res, Reader* r) {
            const json body = body_of(req);
            MoneyRequest m;
            m.application = application(req);
            m.idempotency_key = req.get_header_value("Idempotency-Key");
            if (m.idempotency_key.empty() || m.idempotency_key.size() > kMaxIdempotencyKey)
                icrw::tool::usage_failure("a debit or credit needs an Idempotency-Key header of 1 to 128 characters");
            if (cpu) {
                m.app_id = icrw::tool::upper(req.matches[2]);
                m.kind = kCpuDebit;
                // Without "data" the field becomes 14 zeros, two digits for each of the 7 bytes,
                // and passes the check below.
                m.card_data = icrw::tool::upper(body.value("data", std::string(2 * kCpuCardDataSize, '0')));
                if (m.card_data.size() != 2 * kCpuCardDataSize ||
                    m.card_data.find_first_not_of("0123456789ABCDEF") != std::string::npos)
                    icrw::tool::usage_failure("data must be the CPU card's 7 bytes as 14 hex digits");
            } else if (by_file) {
                // Upper case makes one spelling of an id: a repeat that writes 0a1b after 0A1B
                // still compares equal to the recorded operation.
                m.app_id = icrw::tool::upper(req.matches[2]);
                m.file_id = icrw::tool::upper(req.matches[3]);
                m.kind = req.matches[4];
            } else {
                m.sector = number_in(req.matches[2], 0, icrw::tool::kSectors - 1, "sector");
                m.key_mode = key_mode_of(body.value("key", ""));
                m.kind = req.matches[3];
                // The route's pattern lets "credit" through to this point, so that the caller gets
                // a reason instead of a bare 404.
                if (m.kind == "credit")
                    icrw::tool::usage_failure("a sector's purse has no credit command: credit its purse file");
            }
            if (!body.contains("amount") || !body["amount"].is_number_integer())
                icrw::tool::usage_failure("amount must be a whole number");
            // Read as 64 bits and checked before it is narrowed: 3000000000 is refused here, where
            // a direct conversion to int32_t would have changed its value.
            const long long amount = body["amount"].get<long long>();
            if (amount < 1 || amount > INT32_MAX) icrw::tool::usage_failure("amount must be 1 or more");
            m.amount = static_cast<int32_t>(amount);
            // The journal is asked before the reader, so a repeated request gets the recorded
            // operation and moves no money again. Keys are looked up per application, so two
            // applications may use the same one. Reusing a key for another reader, purse, kind or
            // amount is refused.
            const std::optional<Operation> seen = journal_.find(m.application, m.idempotency_key);
            if (seen && (seen->reader != r->name() || seen->kind != m.kind || seen->sector != m.sector ||
                         seen->app_id != m.app_id || seen->file_id != m.file_id || seen->amount != m.amount))
                return refuse(res, 422, "this Idempotency-Key was used for another operation");
            const Operation op = seen ? *seen : r->money(m);
            if (seen) res.set_header("Idempotent-Replayed", "true");
            // 409 tells that the operation is still pending, for a first call and a repeat alike.
            // Other states give 200, and "ok" is true for done or applied alone, so a client must
            // read it.
            answer(res, op.state == kPending ? 409 : 200,
                   json{{"ok", op.state == kDone || op.state == kApplied},
                        {"operation", json::parse(operation_event_json(op))}});
        };
    };
    // Groups: 1 is the reader, 2 the sector, 3 the kind. The file route below has one more, which
    // moves the kind to 4.
    http.Post(R"(/v1/readers/([^/]+)/purses/(\d+)/(debit|credit))", on_reader(money(false, false)));
    http.Post(R"(/v1/readers/([^/]+)/files/([0-9A-Fa-f]+)/([0-9A-Fa-f]+)/(debit|credit))",
              on_reader(money(true, false)));
    // A CPU card's purse: its balance, and a debit with the card data.
    http.Get(R"(/v1/readers/([^/]+)/cpu-purses/([0-9A-Fa-f]{4}))", on_reader([](const auto& req, auto& res, Reader* r) {
        // The pattern demands exactly four hex digits, so nothing but the case is left to settle.
        const std::string app = icrw::tool::upper(req.matches[2]);
        answer(res, 200, json{{"ok", true}, {"application", app}, {"balance", r->check_cpu_purse(app)}});
    }));
    // This path has no group for the kind; the handler sets kCpuDebit itself.
    http.Post(R"(/v1/readers/([^/]+)/cpu-purses/([0-9A-Fa-f]{4})/debit)", on_reader(money(false, true)));
    http.Get(R"(/v1/readers/([^/]+)/files/([0-9A-Fa-f]+)/([0-9A-Fa-f]+))", on_reader([](const auto& req, auto& res, Reader* r) {
        const std::string app = icrw::tool::upper(req.matches[2]);
        const std::string file = icrw::tool::upper(req.matches[3]);
        answer(res, 200, json{{"ok", true}, {"file", app + "/" + file}, {"balance", r->check_purse_file(app, file)}});
    }));
    http.Post(R"(/v1/readers/([^/]+)/apdu)", on_reader([](const auto& req, auto& res, Reader* r) {
        // The whole list is checked before the script starts: one entry that is not text refuses
        // the request, and no APDU before it reaches the card.
        answer(res, 200, script_json(r->card_script(apdus_of(body_of(req)))));
    }));
    http.Post(R"(/v1/readers/([^/]+)/sam)", on_reader([](const auto& req, auto& res, Reader* r) {
        answer(res, 200, script_json(r->sam_script(apdus_of(body_of(req)))));
    }));
    http.Post(R"(/v1/readers/([^/]+)/sam/reset)", on_reader([](const auto&, auto& res, Reader* r) {
        answer(res, 200, json{{"ok", true}, {"answer", r->sam_reset()}});
    }));
    http.Get(R"(/v1/operations/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        // Eighteen digits always fit a long long, so std::stoll cannot overflow. A longer id is
        // answered like an unknown one, with a 404.
        const std::optional<Operation> op = id.size() > 18 ? std::nullopt : journal_.get(std::stoll(id));
        if (!op) return refuse(res, 404, "no operation of that id");
        answer(res, 200, json{{"ok", true}, {"operation", json::parse(operation_event_json(*op))}});
    });
    http.Get("/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
        // The place is taken first and given back when it is one too many: with four streams open,
        // the fifth makes the count 5 and gets a 503.
        if (++streams_ > kMaxStreams) {
            --streams_;
            return refuse(res, 503, "too many event streams at once");
        }
        // From a Last-Event-ID on, when the client had one and the ring
        // still holds it; from now on otherwise.
        uint64_t from = events_.last();
        // A header that is not 1 to 18 digits is ignored, not refused. The smaller number wins:
        // with the last event at 12, an id of 7 resumes after 7, while 500, perhaps from an
        // earlier run, becomes 12 so that new events are not skipped.
        const std::string last_id = req.get_header_value("Last-Event-ID");
        if (!last_id.empty() && last_id.size() < 19 && last_id.find_first_not_of("0123456789") == std::string::npos)
            from = std::min<uint64_t>(std::stoull(last_id), from);
        // Shared, because the provider is called again and again after this handler has returned
        // and must find the position it left.
        auto position = std::make_shared<uint64_t>(from);
        res.set_header("Cache-Control", "no-store");
        // From here on the place in streams_ belongs to the releaser in the last argument, which
        // runs when the stream ends, cleanly or not. A new early return above this call would have
        // to give the place back itself.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, position](std::size_t, httplib::DataSink& sink) {
                // Waits up to kStreamBeat. An empty result leads to a line starting with a colon,
                // which event-stream clients skip as a comment.
                const std::vector<Event> events = events_.after(*position, kStreamBeat);
                if (events_.closed()) return false;
                std::string text = events.empty() ? std::string(": still here\n\n") : std::string();
                for (const Event& e : events) {
                    text += event_text(e);
                    *position = e.sequence;
                }
                // A failed write returns false and ends the stream. The position has already moved
                // on by then, so the client gets lost events by reconnecting with its
                // Last-Event-ID.
                return sink.write(text.data(), text.size());
            },
            [this](bool) { --streams_; });
    });
}

}  // namespace icrw::serve
