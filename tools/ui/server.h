// The workbench's web server: the page, its API and the trace stream.
//
// Every request passes the checks of security.h first. API calls are JSON
// in and out; each one that needs the reader becomes one job of the reader
// worker. A library failure is an answer like any other ({"ok": false,
// "failure": {...}} with the message, error number and reader status); a
// request the workbench refuses before sending anything is HTTP 400, one
// that fails the security checks 403. The log names method, path and
// status only: no query (the token), no body (keys). Requests reach the
// parser through the gate of http/http_gate.h, which bounds their headers'
// size and time; bodies are capped at 64 KiB and event streams at four.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ui/reader_jobs.h"
#include "ui/reader_worker.h"
#include "ui/security.h"
#include "ui/trace_log.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace icrw::http {
class GatedServer;
}  // namespace icrw::http

namespace icrw::ui {

class WorkbenchServer {
public:
    // work_dir: a private folder for generated card images.
    WorkbenchServer(ReaderWorker& worker, ReaderJobs& jobs, TraceLog& log,
                    std::filesystem::path work_dir);
    ~WorkbenchServer();

    // Binds 127.0.0.1:port (0: any free port); returns the port, or -1.
    int bind(int port);
    // Serves until stop().
    void serve();
    void stop();

    const std::string& token() const { return token_; }
    std::string address() const;   // http://127.0.0.1:PORT/?token=...

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // A route that answers the request itself, and one of JSON in and out.
    using Plain = void (WorkbenchServer::*)(const httplib::Request&, httplib::Response&);
    using Api = json (WorkbenchServer::*)(const json& body);

    // Headers, limits, the log, and the checks of every request (Host,
    // Origin, token) before any route sees it.
    void add_checks();
    // The table of routes: method, path and the handler of each.
    void add_routes();
    Handler plain(Plain handler);
    Handler api(const char* label, Api handler);

    json job(const std::string& label, ReaderWorker::Job j);
    json prepare(PreparedOperation op, const std::string& label);

    // The handlers, one per route.
    void page(const httplib::Request& req, httplib::Response& res);
    void state(const httplib::Request& req, httplib::Response& res);
    json connect(const json& body);
    json beep(const json& body);
    json card(const json& body);
    json read_card(const json& body);
    json read_block(const json& body);
    json prepare_write(const json& body);
    json check_purse(const json& body);
    json prepare_value(const json& body);
    json confirm(const json& body);
    json apdu(const json& body);
    json close_apdu_session(const json& body);
    json sam_reset(const json& body);
    json sim(const json& body);
    void trace(const httplib::Request& req, httplib::Response& res);
    void trace_stream(const httplib::Request& req, httplib::Response& res);
    void card_events(const httplib::Request& req, httplib::Response& res);
    // Counts an event stream open; false (429 sent) when too many are.
    bool stream_admitted(httplib::Response& res);

    ReaderWorker& worker_;
    ReaderJobs& jobs_;
    TraceLog& log_;
    std::filesystem::path work_dir_;
    std::unique_ptr<icrw::http::GatedServer> http_;
    std::string token_;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};   // event streams open
    ConfirmationBook<PreparedOperation> confirmations_;
};

}  // namespace icrw::ui
