// The workbench's routes over HTTP, with the simulator's reader behind the
// scripted port: each route reaches its handler, requests without the
// token or from elsewhere are refused before any route, and a write or a
// value operation happens only when its one-time confirmation comes back.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "protocol/catalogue.h"
#include "protocol/value_block.h"
#include "sim_reader.h"
#include "ui/reader_jobs.h"
#include "ui/reader_worker.h"
#include "ui/security.h"
#include "ui/server.h"
#include "ui/trace_log.h"

namespace icrw::ui {
namespace {

namespace code = icrw::protocol::code;

// Key A with the transport key, in the JSON form that the routes take.
const json kTransportKeyField = {{"mode", "A"}, {"hex", "FFFFFFFFFFFF"}};

// Runs the whole workbench in one process: SimReader behind the scripted port, the worker and its
// jobs, and the server on a thread of its own. Tests talk to it over HTTP and then look at
// `reader` and `script` to see what really happened to the card and on the line.
class ServerTest : public icrw::testing::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        reader = SimReader::behind(*script);
        std::string pattern = (std::filesystem::temp_directory_path() / "icrw-server-XXXXXX").string();
        // mkdtemp writes the folder's real name over the X's in `pattern`, so dir_ can be set only
        // after it. A new folder for each test keeps tests that run side by side apart.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        worker_ = std::make_unique<ReaderWorker>(log_, (dir_ / "job.trace").string());
        jobs_ = std::make_unique<ReaderJobs>(LinkSettings{});
        // The reader is connected before the server takes requests, so the first question about
        // the state already finds a speed.
        connect_reader(*worker_, *jobs_);
        server_ = std::make_unique<WorkbenchServer>(*worker_, *jobs_, log_, dir_);
        // Port 0 takes any free port. Binding on the test's thread sets port_ before a client can
        // be made, and a failure (-1) ends the set-up before the serving thread starts.
        port_ = server_->bind(0);
        ASSERT_GT(port_, 0);
        // serve() returns only after stop(), so it needs its own thread.
        serving_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override {
        // The order matters. stop() lets serve() return, and the join waits for that; until then a
        // handler may still need the worker for its job. The folder goes last, as the worker was
        // given a trace file in it.
        server_->stop();
        serving_.join();
        worker_->stop();
        std::filesystem::remove_all(dir_);
        LibraryTest::TearDown();
    }

    // A client of this server with the token, as the page sends it.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_default_headers({{kTokenHeader, server_->token()}});
        return c;
    }
    // POSTs `body` to `path`: the HTTP status and the JSON answer.
    std::pair<int, json> post(const std::string& path, const json& body) const {
        // Each call makes its own client, so a post can run while another client holds an event
        // stream open.
        httplib::Result r = client().Post(path.c_str(), body.dump(), "application/json");
        // Status 0, which no HTTP answer has, stands for a request that got no answer at all.
        if (!r) return {0, json()};
        // Parsing without exceptions: a body that is not JSON becomes a discarded value, and the
        // test fails at its own expectation instead of being thrown out of the helper.
        return {r->status, json::parse(r->body, nullptr, false)};
    }

    int server_port() const { return port_; }
    ReaderWorker& worker() { return *worker_; }
    std::string token() const { return server_->token(); }

    std::shared_ptr<SimReader> reader;

private:
    std::filesystem::path dir_;
    TraceLog log_;
    std::unique_ptr<ReaderWorker> worker_;
    std::unique_ptr<ReaderJobs> jobs_;
    // Holds references to the worker, the jobs and the log. Members are destroyed in reverse
    // order, so it is declared after them and goes first.
    std::unique_ptr<WorkbenchServer> server_;
    int port_ = 0;
    std::thread serving_;
};

TEST_F(ServerTest, EachRouteReachesItsHandler) {
    httplib::Result page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);

    httplib::Result state = client().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(state->body)["speed"], 115200);

    // One field of each answer is compared, chosen to show that the right handler ran. The purse
    // row expects the 1000 that the default card holds in sector 4.
    const struct {
        const char* path;
        json body;
        const char* field;
        json value;
    } routes[] = {
        {"/api/card", json::object(), "serial", "1A2B3C4D5E"},
        {"/api/beep", json::object(), "count", 1},
        {"/api/block/read", {{"block", 1}, {"key", kTransportKeyField}}, "block", 1},
        {"/api/purse/check", {{"target", {{"sector", 4}}}, {"key", kTransportKeyField}}, "value", 1000},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.path);
        const auto [status, answer] = post(r.path, r.body);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer[r.field], r.value) << answer.dump();
    }
    // This client sends the token, so the request passes the checks and the 404 comes from the
    // table of routes.
    httplib::Result missing = client().Post("/api/nothing", "{}", "application/json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// The page's card stream: the card as it is, then each departure and
// arrival that the worker's watch sees between jobs, without a click.
TEST_F(ServerTest, TheCardStreamShowsACardLeavingAndArrivingWithoutAClick) {
    worker().watch_cards();
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<json> events;
    std::atomic<bool> done{false};
    std::thread listener([&] {
        httplib::Client c = client();
        // Events end with an empty line, but a chunk of the response may hold part of one or
        // several. The text is collected here and cut at each "\n\n".
        std::string buffer;
        c.Get("/api/card/events", [&](const char* data, std::size_t n) {
            buffer.append(data, n);
            for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
                const std::size_t at = buffer.find("data: ");
                // Skips an event without data. `at` is npos when there is no "data: " at all, or
                // lies past `end` when it belongs to a later event; the loop's own step still
                // removes the skipped text.
                if (at >= end) continue;
                const std::lock_guard lock(mutex);
                // 6 is the length of "data: ". For "data: {}\n\n", `at` is 0 and `end` is 8, so
                // two characters, "{}", are parsed.
                events.push_back(json::parse(buffer.substr(at + 6, end - at - 6)));
                arrived.notify_all();
            }
            // Returning false makes httplib end the request. `done` is looked at only when a chunk
            // arrives, so the join at the end waits for the next chunk or for the end of the
            // request.
            return !done;
        });
    });
    // Waits (only a hang reaches the bound) for an event from `from` on
    // that shows `present`; its index.
    const auto event_showing = [&](bool present, std::size_t from) {
        std::unique_lock lock(mutex);
        std::size_t found = SIZE_MAX;
        // The predicate runs with the lock held and also stores the index it found. After a
        // timeout `found` is still SIZE_MAX, which the callers test for.
        arrived.wait_for(lock, std::chrono::seconds(20), [&] {
            for (std::size_t i = from; i < events.size(); ++i)
                if (events[i]["present"] == present) return (found = i) != SIZE_MAX;
            return false;
        });
        return found;
    };
    const std::size_t first = event_showing(true, 0);
    ASSERT_NE(first, SIZE_MAX) << "the card in the field was never shown";
    {
        // The listener may still append, which can move the vector's elements, so even reading one
        // needs the lock.
        const std::lock_guard lock(mutex);
        EXPECT_EQ(events[first]["serial"], "1A2B3C4D5E");
    }
    // The card is taken away inside a worker job, so it cannot change in the middle of one of the
    // watch's looks, which come between jobs.
    worker().run("remove", [this] { reader->remove(); return json::object(); }, ReaderWorker::Tracing::off);
    // Searching from first + 1 keeps the order honest: with the card shown at index 0, its leaving
    // must be at 1 or later, and its return after that.
    const std::size_t left = event_showing(false, first + 1);
    ASSERT_NE(left, SIZE_MAX) << "the card leaving was never shown";
    worker().run("present", [this] { reader->present(); return json::object(); }, ReaderWorker::Tracing::off);
    ASSERT_NE(event_showing(true, left + 1), SIZE_MAX) << "the card coming back was never shown";
    // A click meanwhile is answered as ever.
    const auto [status, answer] = post("/api/card", json::object());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer["serial"], "1A2B3C4D5E") << answer.dump();
    done = true;
    listener.join();
}

TEST_F(ServerTest, RequestsWithoutTheTokenOrFromElsewhereAreRefusedBeforeAnyRoute) {
    const struct {
        const char* name;
        httplib::Headers headers;
    } cases[] = {
        {"no token", {}},
        {"wrong token", {{kTokenHeader, std::string(32, '0')}}},
        {"another host", {{"Host", "example.com"}}},
        {"another origin", {{"Origin", "http://example.com"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made without client(), which would add the right token to each request.
        httplib::Client plain("127.0.0.1", server_port());
        httplib::Headers headers = c.headers;
        // The last two cases carry the right token, so that only the Host or the Origin can be the
        // reason for their 403.
        if (std::string(c.name) != "no token" && std::string(c.name) != "wrong token")
            headers.emplace(kTokenHeader, token());
        httplib::Result r = plain.Post("/api/beep", headers, "{}", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
    }
    // The status alone would not show that the handler was never reached; no beep frame on the
    // line does.
    EXPECT_EQ(frames_of(*script, code::kBeep), 0);
}

TEST_F(ServerTest, AWriteHappensOnlyWithItsConfirmationAndOnlyOnce) {
    const json block = {{"block", 1}, {"data", "00112233445566778899aabbccddeeff"}, {"key", kTransportKeyField}};
    const auto [prepared_status, prepared] = post("/api/block/prepare", block);
    ASSERT_EQ(prepared_status, 200) << prepared.dump();
    EXPECT_EQ(prepared["serial"], "1A2B3C4D5E");
    EXPECT_EQ(frames_of(*script, code::kWriteBlock), 0) << "preparing wrote";

    // The confirmation is all that is sent back: block, data and key stay with the server from the
    // preparing request, so what is written is what was summed up.
    const auto [done_status, done] = post("/api/confirm", {{"confirm", prepared["confirm"]}});
    EXPECT_EQ(done_status, 200);
    EXPECT_EQ(done["done"], prepared["summary"]);
    // Byte 1 of 00 11 22 ... is 0x11.
    EXPECT_EQ(reader->card().blocks[1][1], 0x11);

    const auto [again_status, again] = post("/api/confirm", {{"confirm", prepared["confirm"]}});
    EXPECT_EQ(again_status, 400);
    EXPECT_EQ(again["message"], "this confirmation is unknown, used or expired: prepare the operation again");
    // Still one frame after two confirmations: the second was refused before it reached the card.
    EXPECT_EQ(frames_of(*script, code::kWriteBlock), 1);
}

TEST_F(ServerTest, RefusalsAndFailuresAnswerWithoutSendingWhatWasRefused) {
    // Block 3 is refused as the last block of sector 0, its trailer. Block 64 is one past the end,
    // since 16 sectors of 4 blocks are numbered 0 to 63.
    const struct {
        const char* name;
        const char* path;
        json body;
        int status;
        const char* message;
    } refusals[] = {
        {"a trailer", "/api/block/prepare",
         {{"block", 3}, {"data", "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"}, {"key", kTransportKeyField}}, 400,
         "trailers are not written from the workbench: change keys with icrw writekey"},
        {"an operation without a name", "/api/purse/prepare", {{"operation", "steal"}}, 400,
         "operation must be debit, credit or restore"},
        {"a credit to a sector", "/api/purse/prepare",
         {{"operation", "credit"}, {"target", {{"sector", 4}}}, {"amount", 5}}, 400,
         "a credit needs a purse file (APP and FILE)"},
        {"a block out of range", "/api/block/read", {{"block", 64}}, 400, "block must be from 0 to 63"},
        {"a field of the wrong type", "/api/block/read", {{"block", "one"}}, 400, "block must be a whole number"},
        {"a body that is no object", "/api/card", json::array(), 400, "the request body is not a JSON object"},
        {"a fault option that could end the line", "/api/sim", {{"action", "fault"}, {"options", "--ignore 1;swap x"}},
         400, "fault options are words like --ignore 1 or --noise=3"},
        {"a fault option with a bad value", "/api/sim", {{"action", "fault"}, {"options", "--noise=3x"}}, 400,
         "fault options are words like --ignore 1 or --noise=3"},
        {"fault options, but no simulator", "/api/sim", {{"action", "fault"}, {"options", "--ignore 1 --noise=3"}},
         400, "no simulator: start the workbench with --sim"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto [status, answer] = post(r.path, r.body);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["message"], r.message) << answer.dump();
    }
    // Counted over all the refusals together, and before the request below, which does go to the
    // reader.
    EXPECT_EQ(frames_of(*script, code::kWriteBlock), 0);
    EXPECT_EQ(frames_of(*script, code::kReadBlock), 0);

    // The card's refusal is an answer like any other, with the library's words.
    const auto [status, refused] =
        post("/api/block/read", {{"block", 1}, {"key", {{"mode", "A"}, {"hex", "A0A1A2A3A4A5"}}}});
    // HTTP 200 with "ok" false: the request was a good one and was carried out, and the failure is
    // its result. The refusals above are 400 because nothing was tried.
    EXPECT_EQ(status, 200);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["what"], "read block");
    EXPECT_EQ(refused["failure"]["call"], "readblock_h");
    EXPECT_EQ(refused.dump().find("A0A1A2A3A4A5"), std::string::npos) << "the key came back";
}

TEST_F(ServerTest, ADebitIsCarriedOutOnceConfirmed) {
    const json debit = {{"operation", "debit"}, {"target", {{"sector", 4}}}, {"key", kTransportKeyField}, {"amount", 40}};
    const auto [status, prepared] = post("/api/purse/prepare", debit);
    ASSERT_EQ(status, 200) << prepared.dump();
    // The request names no card. The serial in the summary was read while preparing, and ties the
    // debit to that card.
    EXPECT_EQ(prepared["summary"], "debit 40 from the purse of sector 4 of card 1A2B3C4D5E");
    // Read from the simulated card itself: preparing has not moved the purse.
    EXPECT_EQ(protocol::value_decode(reader->card().blocks[17]), 1000);
    const auto [done_status, done] = post("/api/confirm", {{"confirm", prepared["confirm"]}});
    EXPECT_EQ(done_status, 200);
    EXPECT_EQ(done["value"], 960);
    // 1000 - 40 = 960, on the card as well as in the answer.
    EXPECT_EQ(protocol::value_decode(reader->card().blocks[17]), 960);
}

}  // namespace
}  // namespace icrw::ui
