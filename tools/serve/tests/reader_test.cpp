// A reader of the agent on its own thread and session, against the
// simulator's reader behind the scripted port: calls from several threads
// at once take their turns, a key sent by two callers at once debits once,
// and the journal's rows add up to the card's balance. Run under TSan too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "fixture.h"
#include "serve/reader.h"
#include "sim/card.h"
#include "sim/reader.h"
#include "sim/session.h"

namespace icrw::serve {
namespace {

using icrw::testing::Bytes;

// The simulator's reader answering the frames the library writes; its
// lock stands for the line, which carries one frame at a time.
class SimLine {
public:
    // session_ is built on reader_, so reader_ must stay declared before it: members are
    // initialised in the order of declaration.
    SimLine() : reader_(sim::card_default(), {}), session_(reader_, {}) {}
    Bytes answer(const Bytes& frame, int32_t speed) {
        // Held until the whole answer is collected, so two frames cannot mix inside the one
        // session.
        const std::lock_guard lock(mutex_);
        Collected line;
        session_.receive(frame, speed, line);
        return line.bytes;
    }

private:
    struct Collected : sim::Line {
        // Appends, so an answer sent in several pieces comes back as one run of bytes.
        void send(std::span<const uint8_t> out) override { bytes.insert(bytes.end(), out.begin(), out.end()); }
        void set_speed(int32_t) override {}
        Bytes bytes;
    };
    std::mutex mutex_;
    sim::Reader reader_;
    sim::Session session_;
};

// Puts a Reader with its own journal and event hub in front of a SimLine holding the default card,
// whose sector 4 purse starts at 1000. The tests call reader_ and then compare the card's balance
// with the rows in journal_.
class ReaderTest : public icrw::testing::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        auto line = std::make_shared<SimLine>();
        // The lambda holds its own share of the SimLine, which therefore outlives SetUp and lasts
        // as long as the responder.
        script->responder = [line](const Bytes& frame, int32_t speed) { return line->answer(frame, speed); };
        char folder[] = "/tmp/icrw-reader-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        journal_ = std::make_unique<Journal>(folder_ + "/journal.db");
        ReaderConfig config;
        config.name = "till";
        config.device = "/dev/icrw-test-line";
        // Gives sector 4 the all-FF keys that the trailers of card_default hold, so the purse can
        // be reached.
        config.keys = icrw::tool::parse_key_file("4 FFFFFFFFFFFF FFFFFFFFFFFF\n", "keys");
        reader_ = std::make_unique<Reader>(config, events_, *journal_);
    }
    void TearDown() override {
        // The reader goes first because it was given the journal by reference; the journal goes
        // next, before its folder is deleted.
        reader_.reset();
        journal_.reset();
        std::filesystem::remove_all(folder_);
        LibraryTest::TearDown();
    }

    static MoneyRequest debit(const std::string& key, int32_t amount) {
        MoneyRequest m;
        m.application = "pos";
        m.idempotency_key = key;
        m.sector = 4;
        m.amount = amount;
        return m;
    }

    std::string folder_;
    EventHub events_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<Reader> reader_;
};

TEST_F(ReaderTest, CallsFromManyThreadsTakeTurnsAndAddUp) {
    const int32_t start = reader_->check_purse(icrw::tool::kKeyA, 4);
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    // Each thread takes t by value, since the loop changes it while the threads run. The failure
    // count is shared by reference and is atomic for that reason.
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    // The key joins thread and round, as in "t2-3", so all twenty are distinct and
                    // each call must make its own row. Thread t debits 1 + t every time.
                    const Operation op = reader_->money(debit("t" + std::to_string(t) + "-" + std::to_string(i), 1 + t));
                    if (op.state != kDone) ++failures;
                    reader_->check_purse(icrw::tool::kKeyA, 4);
                } catch (const icrw::tool::CommandFailure&) {
                    // An exception leaving a thread's function would end the whole test program,
                    // so a failure is counted here and checked after the joins.
                    ++failures;
                }
            }
        });
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(failures, 0);
    // Five rounds of 1 + 2 + 3 + 4 make 50, so a purse of 1000 must end at 950.
    const int32_t expected = start - kEach * (1 + 2 + 3 + 4);
    EXPECT_EQ(reader_->check_purse(icrw::tool::kKeyA, 4), expected);
    EXPECT_EQ(journal_->all().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ReaderTest, OneKeyFromTwoCallersAtOnceDebitsOnce) {
    const int32_t start = reader_->check_purse(icrw::tool::kKeyA, 4);
    // Each thread writes only its own result, and both are read after the joins, so they need no
    // lock.
    Operation a;
    Operation b;
    std::thread first([&] { a = reader_->money(debit("same", 9)); });
    std::thread second([&] { b = reader_->money(debit("same", 9)); });
    first.join();
    second.join();
    // Both callers must get the same row back: the one that comes second receives the first one's
    // operation and not an error.
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(reader_->check_purse(icrw::tool::kKeyA, 4), start - 9);
    EXPECT_EQ(journal_->all().size(), 1u);
}

TEST_F(ReaderTest, TheCardShowsAsAnEventAndInTheState) {
    reader_->open_card();
    const std::vector<Event> seen = events_.after(0, std::chrono::milliseconds(0));
    bool online = false;
    bool arrived = false;
    // The flags gather over the whole list, so other events between the two and their order make
    // no difference.
    for (const Event& e : seen) {
        online = online || (e.type == "reader" && e.json.find("\"online\"") != std::string::npos);
        arrived = arrived || (e.type == "card" && e.json.find("\"present\":true") != std::string::npos);
    }
    EXPECT_TRUE(online);
    EXPECT_TRUE(arrived);
    EXPECT_NE(reader_->state_json().find("\"up\":true"), std::string::npos);
}

}  // namespace
}  // namespace icrw::serve
