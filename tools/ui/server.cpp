// Routes, request checks and JSON shaping of the workbench server.
#include "ui/server.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/arguments.h"
#include "common/report.h"
#include "sim/card.h"
#include "ui/assets.h"
#include "http/http_gate.h"

namespace icrw::ui {

namespace {

using icrw::tool::usage_failure;

// Both bind() and address() use this loopback address, so the socket and the printed link always
// name the same interface.
constexpr const char* kHost = "127.0.0.1";
// Counted from the moment prepare() hands out the id. An id prepared at 0 s is forgotten by any
// call to the book at or after 120 s.
constexpr auto kConfirmationLifetime = std::chrono::minutes(2);
constexpr std::size_t kTraceBatch = 500;
// The longest wait a stream asks for before it writes an idle line. It also sets how soon a quiet
// stream looks at stopping_ again, so a much larger value would hold up the shutdown.
constexpr auto kStreamWait = std::chrono::milliseconds(1000);
// Counted in hex digits, not bytes: 504 digits are an APDU of 252 bytes.
constexpr std::size_t kMaxApduHex = 504;
constexpr std::size_t kMaxScriptApdus = 256;
constexpr std::size_t kMaxControlText = 512;
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kMaxStreams = 4;
// Nineteen digits always fit 64 bits: the largest, 9999999999999999999, is below
// 18446744073709551615. A twentieth digit could overflow, and std::stoull in whole_number() would
// then throw.
constexpr std::size_t kMaxNumberDigits = 19;

// A required text. The contains() test must come before body[name]: on a const json, operator[]
// with an absent key is undefined behaviour, not an exception. The other field readers here keep
// the same order. An empty text passes; hex_field() refuses that itself.
std::string string_field(const json& body, const char* name) {
    if (!body.contains(name) || !body[name].is_string()) usage_failure(std::string(name) + " is missing");
    return body[name].get<std::string>();
}

// A field that may be left out; one of the wrong type is refused by name,
// never with the JSON library's words.
std::string optional_string(const json& body, const char* name, const std::string& absent = {}) {
    // An explicit null counts as left out, so the page may send null for a field it has no value
    // for.
    if (!body.contains(name) || body[name].is_null()) return absent;
    if (!body[name].is_string()) usage_failure(std::string(name) + " must be a text");
    return body[name].get<std::string>();
}

bool optional_bool(const json& body, const char* name) {
    if (!body.contains(name) || body[name].is_null()) return false;
    if (!body[name].is_boolean()) usage_failure(std::string(name) + " must be true or false");
    return body[name].get<bool>();
}

// Hex of exactly `digits` digits, or of an even number up to `max_digits`
// (never none), checked as the tool checks its arguments. Keys do not
// come this way: the tool's message quotes the text.
std::string hex_field(const json& body, const char* name, std::size_t digits, std::size_t max_digits = 0) {
    const std::string text = string_field(body, name);
    if (text.empty()) usage_failure(std::string(name) + " is missing");
    return icrw::tool::hex_argument(text, name, digits, max_digits);
}

int32_t int_field(const json& body, const char* name, int32_t low, int32_t high) {
    if (!body.contains(name) || !body[name].is_number_integer())
        usage_failure(std::string(name) + " must be a whole number");
    // Read as 64 bits and compared before it is narrowed. Cast to 32 bits at once, 4294967296
    // would become 0 and pass as a valid block or sector number.
    const int64_t value = body[name].get<int64_t>();
    if (value < low || value > high)
        usage_failure(std::string(name) + " must be from " + std::to_string(low) + " to " +
                      std::to_string(high));
    return static_cast<int32_t>(value);
}

// Messages never quote a key: a refused key is described, not echoed.
KeyChoice key_field(const json& body) {
    // Without a key object the caller gets a default KeyChoice, not a refusal. Given hex is
    // checked here by length and digits instead of through hex_argument(), and stored in upper
    // case; an empty or absent hex leaves key.hex as it was built.
    KeyChoice key;
    if (!body.contains("key") || !body["key"].is_object()) return key;
    const json& k = body["key"];
    const std::string mode = optional_string(k, "mode", "A");
    if (mode != "A" && mode != "B") usage_failure("key mode must be A or B");
    key.mode = mode == "B" ? icrw::tool::kKeyB : icrw::tool::kKeyA;
    key.from_file = optional_bool(k, "file");
    const std::string hex = optional_string(k, "hex");
    if (!hex.empty()) {
        if (hex.size() != icrw::tool::kKeyHexSize || !icrw::tool::is_hex(hex)) usage_failure("a key is 12 hex digits");
        key.hex = icrw::tool::upper(hex);
    }
    return key;
}

// A script of APDUs: a list of hex texts, each checked as one APDU.
std::vector<std::string> apdu_list(const json& body) {
    // The empty list is refused too, so a script that reaches the worker has at least one APDU;
    // apdu() relies on that when it picks its label by the list's size.
    if (!body.contains("apdus") || !body["apdus"].is_array() || body["apdus"].empty())
        usage_failure("apdus is missing: a list of APDUs in hex");
    const json& list = body["apdus"];
    if (list.size() > kMaxScriptApdus)
        usage_failure("a script holds at most " + std::to_string(kMaxScriptApdus) + " APDUs");
    std::vector<std::string> apdus;
    for (const json& item : list) {
        // Numbered from 1 for the message: with two APDUs already accepted, the next bad item is
        // reported as "APDU 3". One bad item refuses the whole script before anything is sent.
        const std::string name = "APDU " + std::to_string(apdus.size() + 1);
        if (!item.is_string() || item.get<std::string>().empty()) usage_failure(name + " must be hex digits");
        // An exact length of 0 selects hex_argument()'s other rule: an even number of digits up to
        // kMaxApduHex.
        apdus.push_back(icrw::tool::hex_argument(item.get<std::string>(), name, 0, kMaxApduHex));
    }
    return apdus;
}

PurseTarget target_field(const json& body) {
    if (!body.contains("target") || !body["target"].is_object()) usage_failure("target is missing");
    const json& t = body["target"];
    PurseTarget target;
    // The sector decides as soon as the field is present: app and file beside it are neither read
    // nor checked. A null sector is not taken as absent; int_field() refuses it.
    if (t.contains("sector")) {
        target.sector = int_field(t, "sector", 0, icrw::tool::kSectors - 1);
        return target;
    }
    // Only this branch changes by_sector; the one above leaves it at its default. prepare_value()
    // tests the flag to refuse a credit by sector.
    target.by_sector = false;
    target.app = hex_field(t, "app", 4);
    target.file = hex_field(t, "file", 2);
    return target;
}

// Control lines are single lines of plain words: a path or option that
// could end the line early would smuggle in a second command.
std::string control_word(const std::string& text, const char* what) {
    if (text.empty() || text.size() > kMaxControlText) usage_failure(std::string(what) + " is missing");
    // Taken as unsigned char so that UTF-8 names pass. As a signed char, the byte 0xC3 would be
    // -61, below 0x20, and be refused as a control character.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) usage_failure(std::string(what) + " must be one line of text");
    return text;
}

// The Simulator panel names card images by their file name in the
// workbench's own folder (the cards it made): never a path, never a link,
// a FIFO or a device, which the simulator would wait on or write through.
std::string image_in_folder(const std::filesystem::path& folder, const std::string& text) {
    const std::string name = control_word(text, "image");
    // With no slash and no leading dot, the name cannot be "..", nor lead out of the folder.
    // front() needs a non-empty text, which control_word() has already made sure of.
    if (name.find('/') != std::string::npos || name.front() == '.')
        usage_failure("image is the name of a card file in the workbench's folder, not a path");
    const std::filesystem::path path = folder / name;
    struct stat st {};
    // lstat() describes a symbolic link itself, where stat() would follow it; so a link fails the
    // S_ISREG test even when it points to a regular file.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        usage_failure("the workbench's folder holds no card file " + name);
    return path.string();
}

// `text` with every mention of the folder's path cut down to the names in it.
std::string without_folder(std::string text, const std::filesystem::path& folder) {
    const std::string prefix = folder.string() + "/";
    // The added slash keeps the prefix from being empty, and each pass shortens the text, so the
    // loop ends. With the folder /tmp/w, "/tmp/w/card-01.img" becomes "card-01.img".
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
}

bool all_digits(std::string_view text) {
    // An empty text is not a number; all_of() alone would say yes to it. That is what refuses
    // "--noise=", whose value is empty.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A word of the simulator's fault options: a number, or --NAME or
// --NAME=NUMBER with a name of lower-case letters, digits and dashes.
bool fault_word(std::string_view word) {
    if (all_digits(word)) return true;
    if (word.substr(0, 2) != "--") return false;
    word.remove_prefix(2);
    const std::size_t equals = word.find('=');
    // Without an equals sign, find() gives npos and substr() takes the whole rest as the name.
    // "--noise=3" splits into the name noise and the value 3; a bare "--" has an empty name and is
    // refused.
    const std::string_view name = word.substr(0, equals);
    const auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return false;
    return equals == std::string_view::npos || all_digits(word.substr(equals + 1));
}

std::string fault_options(const std::string& text) {
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The last word has no space after it: min() turns npos into the text's size, and pos then
        // steps past the end, which stops the loop.
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        const std::string word = text.substr(pos, end - pos);
        if (!word.empty()) {
            if (!fault_word(word)) usage_failure("fault options are words like --ignore 1 or --noise=3");
            // Each word brings its own leading space, since sim() appends the result straight to
            // "fault": "--ignore  1" gives "fault --ignore 1". Doubled spaces yield empty words,
            // which are dropped. Only characters fault_word() accepts get through, so no line
            // break can.
            line += " " + word;
        }
        pos = end + 1;
    }
    return line;   // none: no faults from now on
}

json parse_body(const httplib::Request& req) {
    if (req.body.empty()) return json::object();
    // The false turns the parser's exceptions off; malformed text comes back as a discarded value
    // and gets the same refusal as an array or a bare number. After this, the field readers can
    // count on an object.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) usage_failure("the request body is not a JSON object");
    return body;
}

void send_json(httplib::Response& res, int status, const json& j) {
    res.status = status;
    res.set_content(icrw::tool::json_text(j), kJsonType);
}

// The answer of the checks made before routing: 403, in the same ok and message form the routes
// use, so that the page reads every refusal alike.
void refuse(httplib::Response& res, const std::string& why) {
    res.status = 403;
    res.set_content(icrw::tool::json_text(json{{"ok", false}, {"message", why}}), kJsonType);
}

json trace_lines_json(const std::vector<TraceLine>& lines) {
    json out = json::array();
    for (const TraceLine& l : lines)
        out.push_back(json{{"number", l.number}, {"job", l.job}, {"direction", l.direction},
                           {"name", l.name}, {"text", l.text}, {"problem", l.problem}});
    return out;
}

std::optional<uint64_t> whole_number(const std::string& text) {
    // Signs, spaces and decimal points are refused along with letters. The caller sees nullopt,
    // never a number read from only the front of the text.
    if (text.empty() || text.size() > kMaxNumberDigits || !std::all_of(text.begin(), text.end(), ::isdigit))
        return std::nullopt;
    return std::stoull(text);
}

// ?after=N; nullopt when it is not a whole number.
std::optional<uint64_t> after_parameter(const httplib::Request& req) {
    // A missing parameter means 0, from the start of the log; a malformed one gives nullopt, which
    // the callers answer with 400.
    return req.has_param("after") ? whole_number(req.get_param_value("after")) : std::optional<uint64_t>(0);
}

// Words for an answer the HTTP layer gave without any: a POST without a
// body (cpp-httplib refuses one that has no Content-Length), a path that
// is not there, a body over the cap.
std::string http_error_message(const httplib::Request& req, int status) {
    if (status == 400 && req.method == "POST" && req.body.empty())
        return "a POST needs a body: a JSON object, {} when the request has no fields, sent with its Content-Length";
    if (status == 404) return "no such request: " + req.method + " " + req.path;
    if (status == 413) return "the request body is over " + std::to_string(kMaxBody / 1024) + " KiB";
    return "the request was refused (HTTP " + std::to_string(status) + ")";
}

void bad_request(httplib::Response& res, const std::string& why) {
    send_json(res, 400, json{{"ok", false}, {"message", why}});
}

using Prepared = PreparedOperation;

// A blank card for the simulator, as its own card code makes one: the
// manufacturer block with `serial`, transport keys, nothing else.
std::string blank_card_image(const std::array<uint8_t, sim::kSerialSize>& serial) {
    return sim::image_format(sim::card_blank(serial));
}

}  // namespace

WorkbenchServer::WorkbenchServer(ReaderWorker& worker, ReaderJobs& jobs, TraceLog& log,
                                 std::filesystem::path work_dir)
    : worker_(worker), jobs_(jobs), log_(log), work_dir_(std::move(work_dir)),
      http_(std::make_unique<icrw::http::GatedServer>()), token_(random_hex(16)),
      confirmations_(kConfirmationLifetime) {
    // The handlers set up here capture this and read port_ only when a request arrives, so they
    // can be installed before bind() has settled the port. The token is drawn once per server
    // object: a cookie from an earlier run is refused.
    add_checks();
    add_routes();
}

WorkbenchServer::~WorkbenchServer() { stop(); }

int WorkbenchServer::bind(int port) {
    // Port 0 lets the system choose a free port. The result is stored even when it is -1 for
    // failure. bind() has to succeed before serve() and address(), and the Host and Origin checks
    // compare against the port stored here.
    port_ = port == 0 ? http_->bind_to_any_port(kHost) : (http_->bind_to_port(kHost, port) ? port : -1);
    return port_;
}

void WorkbenchServer::serve() { http_->listen_after_bind(); }

void WorkbenchServer::stop() {
    // The flag goes up before the waiting streams are woken: a stream that wakes finishes its
    // event and ends at its next pass. In the other order, it could look at the flag too early and
    // settle into another wait. The destructor calls stop() as well, so it must stand being run
    // twice.
    stopping_ = true;
    log_.wake_all();
    if (http_) {
        http_->stop();
        http_->close_gate();
    }
}

std::string WorkbenchServer::address() const {
    // Holds the token, so whoever can read this text can use the server. It is complete only once
    // bind() has stored the port.
    return "http://" + std::string(kHost) + ":" + std::to_string(port_) + "/?token=" + token_;
}

// ---- before any route --------------------------------------------------------

void WorkbenchServer::add_checks() {
    httplib::Server& http = *http_;
    // The policy allows scripts and styles from this server's own files only. Inline ones in the
    // page would not run, so new page code belongs in an asset.
    http.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'"},
    });
    // The HTTP layer enforces this cap itself and answers 413 before any handler runs; the error
    // handler below supplies the words.
    http.set_payload_max_length(kMaxBody);
    // Whatever a handler throws is answered without its text, which may
    // be a parser's words about the request.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_json(res, 500, json{{"ok", false}, {"message", "the workbench failed on this request"}});
    });
    // Every refusal says why: one the HTTP layer made itself has no words.
    http.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            using R = httplib::Server::HandlerResponse;
            // A body is the sign that a handler or a check has already explained itself, and it
            // must not be overwritten. Only an empty one is filled in.
            if (!res.body.empty()) return R::Unhandled;
            send_json(res, res.status, json{{"ok", false}, {"message", http_error_message(req, res.status)}});
            return R::Handled;
        }));
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // Logs the path without its query string: the first request, for /?token=..., would
        // otherwise put the token into the terminal's output.
        std::fprintf(stderr, "icrw ui: %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });

    // Host, Origin and token, before any route sees the request.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        // Returning Handled ends the request here; no route runs. Host comes first because it is
        // the check that a page on a rebound DNS name fails even when its Origin looks right.
        if (!host_allowed(req.get_header_value("Host"), port_)) {
            refuse(res, "this server answers only to its own address (Host)");
            return R::Handled;
        }
        if (!origin_allowed(req.get_header_value("Origin"), port_)) {
            refuse(res, "requests from other origins are refused");
            return R::Handled;
        }
        // Opening the printed address exchanges its token for the cookie.
        if (req.path == "/" && req.method == "GET" && req.has_param("token")) {
            // A wrong token in the address is refused even if the browser already holds a valid
            // cookie.
            if (!token_equal(req.get_param_value("token"), token_)) {
                refuse(res, "wrong token: open the address icrw ui printed");
                return R::Handled;
            }
            // HttpOnly keeps the token out of reach of scripts, and SameSite=Strict makes the
            // browser leave the cookie out of requests that other sites start.
            res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + token_ +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            // The redirect takes the token out of the address bar. The browser then asks for a
            // plain "/" and passes the cookie check below.
            res.set_redirect("/", 303);
            return R::Handled;
        }
        std::string given = req.get_header_value(kTokenHeader);
        // The cookie is read only when the header is absent or empty: a wrong header is not
        // rescued by a good cookie.
        if (given.empty()) given = cookie_value(req.get_header_value("Cookie"), kTokenCookie);
        if (!token_equal(given, token_)) {
            refuse(res, "no valid token: open the address icrw ui printed");
            return R::Handled;
        }
        return R::Unhandled;
    });
}

// ---- the routes ----------------------------------------------------------------

void WorkbenchServer::add_routes() {
    enum class Method { get, post };
    struct Route {
        Method method;
        const char* path;
        httplib::Server::Handler handler;
    };
    // The page pattern allows a single path segment, so it cannot match /api/state or anything
    // deeper, and the order of the rows does not matter. The text given to api() returns as "what"
    // in that route's failures. A new POST route belongs in api(), which parses the body and
    // shapes the errors.
    const Route routes[] = {
        {Method::get, R"(/|/[a-z0-9_.-]+)", plain(&WorkbenchServer::page)},
        {Method::get, "/api/state", plain(&WorkbenchServer::state)},
        {Method::post, "/api/connect", api("connect", &WorkbenchServer::connect)},
        {Method::post, "/api/beep", api("beep", &WorkbenchServer::beep)},
        {Method::post, "/api/card", api("card", &WorkbenchServer::card)},
        {Method::post, "/api/card/read", api("read card", &WorkbenchServer::read_card)},
        {Method::post, "/api/block/read", api("read block", &WorkbenchServer::read_block)},
        {Method::post, "/api/block/prepare", api("prepare write", &WorkbenchServer::prepare_write)},
        {Method::post, "/api/purse/check", api("check purse", &WorkbenchServer::check_purse)},
        {Method::post, "/api/purse/prepare", api("prepare value operation", &WorkbenchServer::prepare_value)},
        {Method::post, "/api/confirm", api("confirmed operation", &WorkbenchServer::confirm)},
        {Method::post, "/api/apdu", api("APDU", &WorkbenchServer::apdu)},
        {Method::post, "/api/apdu/close", api("close card session", &WorkbenchServer::close_apdu_session)},
        {Method::post, "/api/sam/reset", api("SAM reset", &WorkbenchServer::sam_reset)},
        {Method::post, "/api/sim", api("simulator", &WorkbenchServer::sim)},
        {Method::get, "/api/trace", plain(&WorkbenchServer::trace)},
        {Method::get, "/api/trace/stream", plain(&WorkbenchServer::trace_stream)},
        {Method::get, "/api/card/events", plain(&WorkbenchServer::card_events)},
    };
    for (const Route& route : routes) {
        if (route.method == Method::get)
            http_->Get(route.path, route.handler);
        else
            http_->Post(route.path, route.handler);
    }
}

httplib::Server::Handler WorkbenchServer::plain(Plain handler) {
    // Catches nothing: an exception from such a handler ends in the exception handler of
    // add_checks(), as a 500 without details.
    return [this, handler](const httplib::Request& req, httplib::Response& res) { (this->*handler)(req, res); };
}

// A JSON route: body in, {"ok": ...} out. A refusal of the workbench's own
// sent nothing (HTTP 400); a library call's failure is an answer like any
// other.
httplib::Server::Handler WorkbenchServer::api(const char* label, Api handler) {
    return [this, label, handler](const httplib::Request& req, httplib::Response& res) {
        try {
            const json body = parse_body(req);
            json result = (this->*handler)(body);
            // A job may answer a failure with what it found after it.
            if (!result.contains("ok")) result["ok"] = true;
            send_json(res, 200, result);
        } catch (const icrw::tool::CommandFailure& f) {
            // An empty call marks a failure that did not come from a library call, such as those
            // raised by the field readers. The order of the handlers matters too: json::exception
            // is itself a std::exception, so caught after it, a wrong field type would be answered
            // with 500 instead of 400.
            const icrw::tool::Problem& p = f.problem;
            if (p.call.empty())
                send_json(res, 400, json{{"ok", false}, {"what", label}, {"message", p.message}});
            else
                send_json(res, 200, json{{"ok", false}, {"what", label}, {"failure", failure_json(p)}});
        } catch (const json::exception&) {
            send_json(res, 400, json{{"ok", false}, {"what", label}, {"message", "a field of the request has the wrong type"}});
        } catch (const std::exception&) {
            send_json(res, 500, json{{"ok", false}, {"what", label}, {"message", "the workbench failed on this request"}});
        }
    };
}

// Blocks the request's thread until the worker has run the job. Never call it from inside a job:
// the single worker thread would wait for a job that only it can run.
json WorkbenchServer::job(const std::string& label, ReaderWorker::Job j) { return worker_.run(label, std::move(j)); }

// Writes and value operations take two steps: the first only finds the
// card and describes the operation on it, and hands out a one-time id; the
// second, quoting the id, carries it out on that card.
json WorkbenchServer::prepare(PreparedOperation op, const std::string& label) {
    // If the card cannot be opened, the exception leaves here and no id is ever handed out.
    const std::string serial = job(label, [this] { return jobs_.card(); })["serial"].get<std::string>();
    // Runs on whichever alternative the variant holds, so every kind of operation needs a serial
    // member and a summary(). The serial is what ties the later confirmation to this card.
    std::visit([&serial](auto& o) { o.serial = serial; }, op);
    // Taken before op is moved into the book; afterwards op would be left in a moved-from state.
    const std::string summary = std::visit([](const auto& o) { return o.summary(); }, op);
    return json{{"confirm", confirmations_.prepare(std::move(op))}, {"summary", summary}, {"serial", serial}};
}

// ---- the handlers ----------------------------------------------------------------

void WorkbenchServer::page(const httplib::Request& req, httplib::Response& res) {
    const Asset* asset = asset_find(req.path == "/" ? "/index.html" : req.path.c_str());
    if (asset == nullptr) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->content_type);
}

void WorkbenchServer::state(const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, job("state", [this] { return jobs_.state(); }));
}

json WorkbenchServer::connect(const json&) {
    json result = connect_reader(worker_, jobs_);
    result["sim"] = jobs_.has_sim();
    return result;
}

json WorkbenchServer::beep(const json&) { return job("beep", [this] { return jobs_.beep(); }); }

json WorkbenchServer::card(const json&) { return job("open card", [this] { return jobs_.card(); }); }

json WorkbenchServer::read_card(const json& body) {
    // Fields are checked on the request's thread, before anything is queued, so a malformed
    // request takes no reader time. The other handlers follow the same order.
    const KeyChoice key = key_field(body);
    return job("read card", [this, key] { return jobs_.read_card(key); });
}

json WorkbenchServer::read_block(const json& body) {
    const int32_t block = int_field(body, "block", 0, icrw::tool::kBlocks - 1);
    const KeyChoice key = key_field(body);
    return job("read block " + std::to_string(block), [this, key, block] { return jobs_.read_block(key, block); });
}

json WorkbenchServer::prepare_write(const json& body) {
    BlockWrite write;
    write.block = int_field(body, "block", 0, icrw::tool::kBlocks - 1);
    // A trailer's data holds its keys: refused before it is read, so that
    // no message can quote it.
    if (icrw::tool::is_trailer_block(write.block))
        usage_failure("trailers are not written from the workbench: change keys with icrw writekey");
    write.data = icrw::tool::upper(hex_field(body, "data", icrw::tool::kBlockHexSize));
    write.key = key_field(body);
    return prepare(write, "prepare write of block " + std::to_string(write.block));
}

json WorkbenchServer::check_purse(const json& body) {
    const PurseTarget target = target_field(body);
    const KeyChoice key = key_field(body);
    // Left out means 0. A null is refused here, unlike in the optional_ readers, because the field
    // is present and int_field() wants a whole number.
    const int32_t option = body.contains("option") ? int_field(body, "option", 0, 1) : 0;
    return job("check " + target.text(), [this, target, key, option] { return jobs_.check_purse(target, key, option); });
}

json WorkbenchServer::prepare_value(const json& body) {
    static const std::pair<const char*, ValueOperation> kOperations[] = {
        {"debit", ValueOperation::debit}, {"credit", ValueOperation::credit}, {"restore", ValueOperation::restore}};
    const std::string op = optional_string(body, "operation");
    // The comparison is by content, std::string against the row's text. A missing operation is an
    // empty text, matches no row and is refused just below.
    const auto* named = std::find_if(std::begin(kOperations), std::end(kOperations),
                                     [&op](const auto& row) { return op == row.first; });
    if (named == std::end(kOperations)) usage_failure("operation must be debit, credit or restore");
    ValueRequest request;
    request.operation = named->second;
    request.target = target_field(body);
    request.key = key_field(body);
    // A restore takes no amount: one sent along is ignored, and request.amount keeps its default.
    if (request.operation != ValueOperation::restore) request.amount = int_field(body, "amount", 0, INT32_MAX);
    if (request.operation == ValueOperation::credit && request.target.by_sector)
        usage_failure("a credit needs a purse file (APP and FILE)");
    return prepare(request, "prepare " + op);
}

json WorkbenchServer::confirm(const json& body) {
    // take() removes the id before the job is queued. A double click therefore carries the
    // operation out once, and the second request is refused. The id is also spent when the job
    // fails, so another try has to start from a new prepare.
    const std::optional<Prepared> taken = confirmations_.take(optional_string(body, "confirm"));
    if (!taken) usage_failure("this confirmation is unknown, used or expired: prepare the operation again");
    if (const auto* write = std::get_if<BlockWrite>(&*taken)) {
        const BlockWrite w = *write;
        return job(w.summary(), [this, w] { return jobs_.write_block(w); });
    }
    // Whatever is not a BlockWrite must be a ValueRequest. A third kind of operation needs its own
    // branch above, or std::get throws and the request ends as a 500.
    const ValueRequest r = std::get<ValueRequest>(*taken);
    return job(r.summary(), [this, r] { return jobs_.value_operation(r); });
}

json WorkbenchServer::apdu(const json& body) {
    const std::string to = optional_string(body, "to", "card");
    if (to != "card" && to != "sam") usage_failure("to must be card or sam");
    const bool to_sam = to == "sam";
    const std::vector<std::string> apdus = apdu_list(body);
    const bool stop = optional_bool(body, "stop_on_failure");
    // The label gives only the target and whether it is one APDU or a script; the bytes themselves
    // stay out of it.
    return job(std::string(to_sam ? "SAM" : "card") + (apdus.size() == 1 ? " APDU" : " APDU script"),
               [this, to_sam, apdus, stop] { return jobs_.apdu_script(to_sam, apdus, stop); });
}

json WorkbenchServer::close_apdu_session(const json&) {
    return job("close card session", [this] { return jobs_.close_apdu_session(); });
}

json WorkbenchServer::sam_reset(const json&) { return job("SAM reset", [this] { return jobs_.sam_reset(); }); }

json WorkbenchServer::sim(const json& body) {
    // Each branch builds one complete control line, and a bad field is refused before any job is
    // queued. No action at all is an empty text and falls to the last branch.
    const std::string action = optional_string(body, "action");
    std::string line;
    if (action == "remove" || action == "status") {
        line = action;
    } else if (action == "present") {
        const std::string image = optional_string(body, "image");
        // Without an image the bare word is sent. A swap has no such form: its empty image is
        // refused by control_word().
        line = image.empty() ? "present" : "present " + image_in_folder(work_dir_, image);
    } else if (action == "swap") {
        line = "swap " + image_in_folder(work_dir_, optional_string(body, "image"));
    } else if (action == "swap-blank") {
        // The same random digits serve as the card's serial and in its file name. That name has no
        // slash and no leading dot, so image_in_folder() accepts it when the page asks for this
        // card again.
        const std::string hex = icrw::tool::upper(random_hex(sim::kSerialSize));
        std::array<uint8_t, sim::kSerialSize> serial{};
        icrw::tool::bytes_of(hex, serial.data());
        const std::filesystem::path image = work_dir_ / ("card-" + hex + ".img");
        // The stream is a temporary, closed and flushed at the end of this statement, so the file
        // is written out before the simulator is told to open it.
        std::ofstream(image) << blank_card_image(serial);
        line = "swap " + image.string();
    } else if (action == "fault") {
        line = "fault" + fault_options(optional_string(body, "options"));
    } else {
        usage_failure("action must be remove, present, swap, swap-blank, fault or status");
    }
    json result = job("simulator: " + action, [this, line, action] {
        // The watch is held inside the same job that sets the faults; done after the job, a poll
        // could slip in between and use up a fault. With options such as " --ignore 1" the line
        // differs from "fault" and the watch is held; a bare "fault" releases it. An answer with
        // ok false leaves the hold as it was.
        json answer = jobs_.sim_control(line);
        // Faults count requests: the card watch's polls must not be among them.
        if (action == "fault" && answer.value("ok", true)) worker_.hold_watch(line != "fault");
        return answer;
    });
    // The simulator names the workbench's cards by their paths; the page
    // knows them by their names.
    if (result.contains("message")) result["message"] = without_folder(result["message"].get<std::string>(), work_dir_);
    return result;
}

void WorkbenchServer::trace(const httplib::Request& req, httplib::Response& res) {
    const std::optional<uint64_t> after = after_parameter(req);
    if (!after) return bad_request(res, "after must be a whole number");
    // At most one batch per request. A page that is further behind asks again with the last number
    // it received.
    const std::vector<TraceLine> lines = log_.after(*after, kTraceBatch);
    send_json(res, 200, json{{"ok", true}, {"lines", trace_lines_json(lines)}});
}

// Server-sent events: each batch of new lines as one event.
void WorkbenchServer::trace_stream(const httplib::Request& req, httplib::Response& res) {
    std::optional<uint64_t> after = after_parameter(req);
    // The header wins over the parameter: a browser that reconnects repeats the original address
    // with its old after, while Last-Event-ID holds the last event it really received.
    if (req.has_header("Last-Event-ID")) after = whole_number(req.get_header_value("Last-Event-ID"));
    if (!after) return bad_request(res, "after and Last-Event-ID must be whole numbers");
    if (!stream_admitted(res)) return;
    // The HTTP layer calls this again and again, and each call writes one event. The lambda is
    // mutable because its own copy of after carries the position from one call to the next.
    res.set_chunked_content_provider("text/event-stream", [this, after = *after](std::size_t, httplib::DataSink& sink) mutable {
        if (stopping_) {
            sink.done();
            return false;
        }
        const std::vector<TraceLine> lines = log_.after(after, kTraceBatch, kStreamWait);
        std::string event;
        if (lines.empty()) {
            event = ": idle\n\n";   // finds a closed connection
        } else {
            after = lines.back().number;
            // The number of the batch's last line becomes the event's id, which the browser sends
            // back when it reconnects. The blank line ends the event, so the JSON must not contain
            // a line break.
            event = "id: " + std::to_string(after) + "\ndata: " + icrw::tool::json_text(trace_lines_json(lines)) + "\n\n";
        }
        return sink.write(event.data(), event.size());
    }, [this](bool) { --streams_; });
}

// Each stream holds a worker of the server for as long as it runs.
bool WorkbenchServer::stream_admitted(httplib::Response& res) {
    // Counts first, then tests: with four streams open, a fifth makes the count 5, is taken back
    // out and gets 429. After a true, the caller must install a content provider whose release
    // callback lowers the count; a return in between would lose the slot for good.
    if (++streams_ <= kMaxStreams) return true;
    --streams_;
    res.status = 429;
    res.set_content(icrw::tool::json_text(json{{"ok", false}, {"message", "too many event streams open"}}), kJsonType);
    return false;
}

// Server-sent events: the card in the field, first as it is, then each
// change (numbered, so that a reconnecting page resumes after the last).
void WorkbenchServer::card_events(const httplib::Request& req, httplib::Response& res) {
    std::optional<uint64_t> seen = uint64_t{0};
    if (req.has_header("Last-Event-ID")) seen = whole_number(req.get_header_value("Last-Event-ID"));
    if (!seen) return bad_request(res, "Last-Event-ID must be a whole number");
    if (!stream_admitted(res)) return;
    // A page that resumes already knows the state it saw last, so it skips the unconditional first
    // event and waits for a higher number.
    const bool resumed = req.has_header("Last-Event-ID");
    res.set_chunked_content_provider("text/event-stream", [this, seen = *seen, first = !resumed](std::size_t,
                                                                                               httplib::DataSink& sink) mutable {
        if (stopping_) {
            sink.done();
            return false;
        }
        // The first call asks from 0 without waiting, so a new page learns at once whether a card
        // is there. Later calls wait up to kStreamWait for a change.
        const CardWatch::State state = worker_.card_watch().after(first ? 0 : seen, first ? std::chrono::milliseconds(0) : kStreamWait);
        std::string event;
        // The first state is sent whatever its number. After that only a higher one counts: having
        // seen 7, a state still numbered 7 means the wait ran out and gives an idle line, while 8
        // is sent and becomes the new position.
        if (!first && state.number <= seen) {
            event = ": idle\n\n";
        } else {
            first = false;
            seen = state.number;
            const json card{{"present", state.present}, {"serial", state.serial}};
            event = "id: " + std::to_string(seen) + "\ndata: " + icrw::tool::json_text(card) + "\n\n";
        }
        return sink.write(event.data(), event.size());
    }, [this](bool) { --streams_; });
}

}  // namespace icrw::ui
