// The one thread that talks to the reader.
//
// The library keeps one connection and one set of buffers, and its last
// status belongs to the thread that made the call: its calls must never
// overlap, and a failure's message must be fetched on the same thread right
// after it. So every web request becomes a job in this worker's queue; the
// worker runs the jobs one at a time, in order, each between the start and
// the end of a trace file of its own, and hands the decoded frames to the
// trace log. A request thread waits for its job's result. A failure
// travels as the tool's CommandFailure, whose problem the job took on this
// thread right after the failed call.
//
// Between jobs, once watch_cards() is on, the worker follows the card in
// the field (card_watch.h): a queued job cancels the watch's wait, so the
// job starts at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ui/card_watch.h"
#include "ui/trace_log.h"

namespace icrw::ui {

// The page's JSON, written as the tool writes its own (fields in order).
using json = nlohmann::ordered_json;

class ReaderWorker {
public:
    using Job = std::function<json()>;

    // trace_path: the file the worker traces each job into.
    ReaderWorker(TraceLog& log, std::string trace_path);
    ~ReaderWorker();
    ReaderWorker(const ReaderWorker&) = delete;
    ReaderWorker& operator=(const ReaderWorker&) = delete;

    enum class Tracing { on, off };

    // Queues the job and waits for it: its result, or the exception it
    // threw (a usage failure once the worker is stopping).
    json run(const std::string& label, Job job, Tracing tracing = Tracing::on);

    // Finishes the queued jobs, then ends the thread.
    void stop();

    // Follows the card in the field while no job is queued.
    void watch_cards();
    // Holds the watch still, or lets it go on again: while the simulator
    // counts requests for the faults set on it, they must be the page's.
    void hold_watch(bool held);
    CardWatch& card_watch() { return watch_; }

private:
    struct Task {
        std::string label;
        Job job;
        Tracing tracing = Tracing::on;
        std::promise<json> result;
    };
    void loop();
    void execute(Task& task);
    // Ends the watch's wait under way, for a job or the stop.
    void interrupt_watch();

    TraceLog& log_;
    std::string trace_path_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    bool watching_ = false;
    bool held_ = false;
    CardWatch watch_;
    std::thread thread_;
};

}  // namespace icrw::ui
