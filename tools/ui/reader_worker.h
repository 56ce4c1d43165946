// The one thread that talks to the reader.
//
// The library keeps one connection and one set of buffers, and its last
// status belongs to the thread that made the call: its calls must never
// overlap, and a failure's message must be fetched on the same thread right
// after it. So every web request becomes a job in this worker's queue; the
// worker runs the jobs one at a time, in order, each between the start and
// the end of a trace file of its own, and hands the decoded frames to the
// trace log. A request thread waits for its job's result.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "trace_decode.h"
#include "trace_log.h"

namespace icrw::ui {

using nlohmann::json;

// A library call that did not succeed, with everything the page shows.
struct LibraryFailure : std::runtime_error {
    LibraryFailure(std::string call, int32_t result, int32_t error_number, int32_t reader_status,
                   std::string message_utf8);
    std::string call;
    int32_t result;          // 1, or -1 for a link failure
    int32_t error_number;    // getwyicerror's number
    int32_t reader_status;   // the status byte of the last answer, -1 when there was none
    std::string message;     // the library's message, decoded from GBK
    json extra = json::object();   // what the job found out after the failure
};

// A request the workbench refuses before anything is sent.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws a LibraryFailure for a non-zero result of `call`, taking the
// message and reader status of that call.
void check(int32_t result, const char* call);
LibraryFailure failure_of(int32_t result, const char* call);
json failure_json(const LibraryFailure& f);

class ReaderWorker {
public:
    using Job = std::function<json()>;
    // Runs on the worker after the job's frames are decoded; may amend the result.
    using Finish = std::function<void(json&, const icrw::tool::Trace&)>;

    // trace_path: the file the worker traces each job into.
    ReaderWorker(TraceLog& log, std::string trace_path);
    ~ReaderWorker();
    ReaderWorker(const ReaderWorker&) = delete;
    ReaderWorker& operator=(const ReaderWorker&) = delete;

    enum class Tracing { on, off };

    // Queues the job and waits for it: its result, or the exception it threw.
    json run(const std::string& label, Job job, Finish finish = {}, Tracing tracing = Tracing::on);

    // Finishes the queued jobs, then ends the thread.
    void stop();

private:
    struct Task {
        std::string label;
        Job job;
        Finish finish;
        Tracing tracing = Tracing::on;
        std::promise<json> result;
    };
    void loop();
    void execute(Task& task);

    TraceLog& log_;
    std::string trace_path_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace icrw::ui
