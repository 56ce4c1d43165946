// The reader's worker thread.
#include "ui/reader_worker.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "common/trace_decode.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"

namespace icrw::ui {

namespace {

// One job's frames: a whole-card read is some 80 exchanges; the cap only
// guards against a runaway file.
constexpr std::size_t kMaxJobTrace = 4u << 20;

// A file that does not open gives an empty vector, and a longer one is cut to its first
// kMaxJobTrace bytes.
std::vector<uint8_t> read_job_trace(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (!in) return bytes;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.size() > kMaxJobTrace) bytes.resize(kMaxJobTrace);
    return bytes;
}

// A watch's wait lasts at most this long, in case a job's cancel came just
// before the wait began (a cancel with no wait under way does nothing);
// after a step the reader did not answer, the next comes this much later.
constexpr int32_t kWatchSliceMs = 1000;
constexpr auto kWatchBackoff = std::chrono::milliseconds(1000);
// The worker's thread never chooses a session: its calls are on the
// default session.
constexpr int32_t kWorkerSession = 0;

}  // namespace

// The thread starts in the initialiser list and uses the mutex, queue and flag at once, so thread_
// must stay the last member declared.
ReaderWorker::ReaderWorker(TraceLog& log, std::string trace_path)
    : log_(log), trace_path_(std::move(trace_path)), thread_([this] { loop(); }) {}

ReaderWorker::~ReaderWorker() { stop(); }

json ReaderWorker::run(const std::string& label, Job job, Tracing tracing) {
    std::future<json> result;
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) icrw::tool::usage_failure("the workbench is stopping");
        Task& task = queue_.emplace_back(Task{label, std::move(job), tracing, {}});
        result = task.result.get_future();
    }
    queued_.notify_one();
    interrupt_watch();
    return result.get();
}

void ReaderWorker::watch_cards() {
    {
        const std::lock_guard lock(mutex_);
        watching_ = true;
    }
    queued_.notify_one();
}

void ReaderWorker::hold_watch(bool held) {
    {
        const std::lock_guard lock(mutex_);
        held_ = held;
    }
    queued_.notify_one();
}

void ReaderWorker::interrupt_watch() {
    bool watching = false;
    {
        const std::lock_guard lock(mutex_);
        watching = watching_;
    }
    if (watching) icrw_wait_cancel(kWorkerSession);
}

void ReaderWorker::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    interrupt_watch();
    watch_.stop();
    if (thread_.joinable()) thread_.join();
}

void ReaderWorker::loop() {
    const auto job_or_stop = [this] { return stopping_ || !queue_.empty(); };
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            if (watching_ && !held_ && !job_or_stop()) {
                lock.unlock();
                const bool answered = watch_.step(kWatchSliceMs);
                lock.lock();
                if (!answered) queued_.wait_for(lock, kWatchBackoff, job_or_stop);
                continue;
            }
            queued_.wait(lock, [&] { return job_or_stop() || (watching_ && !held_); });
            if (queue_.empty()) {
                if (stopping_) return;
                continue;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        execute(task);
    }
}

void ReaderWorker::execute(Task& task) {
    // A trace file that does not open leaves the job untraced, not undone.
    const bool traced = task.tracing == Tracing::on && enterdebug(trace_path_.c_str(), 1) == 0;
    json value;
    std::exception_ptr error;
    try {
        value = task.job();
    } catch (...) {
        error = std::current_exception();
    }
    if (traced) {
        // Tracing ends before the file is read back, for failed jobs too, and the log is filled
        // before the promise is settled, so a caller finds its frames there.
        enterdebug("", 0);
        const icrw::tool::Trace trace = icrw::tool::trace_decode(read_job_trace(trace_path_));
        log_.append_trace(task.label, trace);
    }
    if (error)
        task.result.set_exception(error);
    else
        task.result.set_value(std::move(value));
}

}  // namespace icrw::ui
