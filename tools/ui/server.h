// The workbench's web server: the page, its API and the trace stream.
//
// Every request passes the checks of security.h first. API calls are JSON
// in and out; each one that needs the reader becomes one job of the reader
// worker. A library failure is an answer like any other ({"ok": false,
// "failure": {...}} with the message, error number and reader status); a
// request the workbench refuses before sending anything is HTTP 400, one
// that fails the security checks 403. The log names method, path and
// status only: no query (the token), no body (keys). Requests reach the
// parser through the gate of http_gate.h, which bounds their headers'
// size and time; bodies are capped at 64 KiB and event streams at four.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "reader_jobs.h"
#include "reader_worker.h"
#include "security.h"
#include "trace_log.h"

namespace icrw::ui {

class GatedServer;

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
    void add_routes();

    ReaderWorker& worker_;
    ReaderJobs& jobs_;
    TraceLog& log_;
    std::filesystem::path work_dir_;
    std::unique_ptr<GatedServer> http_;
    std::string token_;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};   // event streams open
    ConfirmationBook<PreparedOperation> confirmations_;
};

// A card image for the simulator: blank blocks, transport keys, `serial`
// (5 bytes as 10 hex digits) in the manufacturer block.
std::string blank_card_image(const std::string& serial);

}  // namespace icrw::ui
