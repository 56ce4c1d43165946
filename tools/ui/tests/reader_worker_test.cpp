// The reader worker: jobs from many request threads run one at a time, each
// caller gets its own job's result or failure, and a stopped worker takes
// no more jobs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "ui/reader_worker.h"

namespace icrw::ui {
namespace {

// Runs a real ReaderWorker with small lambdas as jobs, so no reader is needed. Each test gets its
// own temporary folder for the trace file. The worker is a local of the test body and is therefore
// destroyed before TearDown removes that folder. The tests check that jobs do not overlap, that
// results and exceptions return to the thread that called run(), and that run() throws once stop()
// has been called.
class ReaderWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "icrw-worker-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so `pattern` holds the real folder name
        // only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string trace_path() const { return (dir_ / "job.trace").string(); }

    std::filesystem::path dir_;
};

TEST_F(ReaderWorkerTest, JobsFromManyThreadsNeverOverlapAndEachCallerGetsItsOwnResult) {
    // Declared before the worker, so it is destroyed after it.
    TraceLog log;
    ReaderWorker worker(log, trace_path());
    constexpr int kThreads = 8;
    constexpr int kJobs = 25;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (int j = 0; j < kJobs; ++j) {
                const json result = worker.run("job", [&, t, j] {
                    // fetch_add returns the count before the increase; anything but 0 means
                    // another job was still inside.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    // Keeps the job inside long enough for an overlap to show.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    inside.fetch_sub(1);
                    return json{{"thread", t}, {"job", j}};
                });
                // The pair of thread and job number is unique among the 200 jobs, so a result
                // handed to the wrong caller is noticed.
                if (result != json{{"thread", t}, {"job", j}}) ++wrong;
            }
        });
    // All callers must finish before the counters are judged.
    for (std::thread& c : callers) c.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(wrong, 0);
}

TEST_F(ReaderWorkerTest, AFailureReachesItsCallerAloneAndTheWorkerGoesOn) {
    TraceLog log;
    ReaderWorker worker(log, trace_path());
    icrw::tool::Problem refused;
    refused.call = "readblock_h";
    refused.error_number = 21;
    refused.reader_status = 0x81;
    try {
        // The return type is spelled out because a lambda that only throws would be deduced as
        // void.
        worker.run("failing", [&]() -> json { throw icrw::tool::CommandFailure(refused); });
        ADD_FAILURE() << "the failure did not reach the caller";
    } catch (const icrw::tool::CommandFailure& f) {
        EXPECT_EQ(f.problem.call, "readblock_h");
        EXPECT_EQ(f.problem.error_number, 21);
        EXPECT_EQ(f.problem.reader_status, 0x81);
    }
    // The same worker must still run a job after one that threw. The extra parentheses keep the
    // macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ(worker.run("next", [] { return json{{"ran", true}}; }), (json{{"ran", true}}));
}

TEST_F(ReaderWorkerTest, AStoppedWorkerRefusesNewJobsWithoutRunningThem) {
    TraceLog log;
    ReaderWorker worker(log, trace_path());
    worker.stop();
    bool ran = false;
    try {
        worker.run("late", [&] {
            // Tells a job that was refused from one that ran and failed afterwards.
            ran = true;
            return json::object();
        });
        ADD_FAILURE() << "a stopped worker took a job";
    } catch (const icrw::tool::CommandFailure& f) {
        EXPECT_TRUE(f.problem.call.empty());   // the workbench's refusal, not the library's
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace icrw::ui
