// Sessions over scripted readers: numbers that are never given twice, a
// thread that switches between two readers call by call, two sessions that
// run at once, the refusals (busy, freed, the same device), the per-session
// COM map, the fair session lock, and the unload's closing mark.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/fair_lock.h"
#include "core/port_map.h"
#include "core/message_texts.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw_ext.h"

namespace icrw::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Compared with the third byte of a request frame, to tell block reads from other requests.
constexpr uint8_t kReadBlockCommand = 0x32;
// Passed to each open_reader, which sends one clock-setting request. That is why the frame counts
// below are one more than the number of block reads.
constexpr const char* kClock = "20240102030405";

// A gate that a reader's answer waits behind, to hold a call inside its
// exchange for as long as a test needs.
class Gate {
public:
    // Clearing entered_ as well makes await_entry wait for a call that arrives after this point.
    // Opening a reader has already passed the gate, and that old entry must not count.
    void close() {
        const std::lock_guard<std::mutex> lock(m_);
        open_ = false;
        entered_ = false;
    }
    // The flag changes under the mutex, so a waiter between its test and its sleep cannot miss the
    // change. The notice goes out after the unlock, so that woken threads can take the mutex at
    // once.
    void open() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Announces the arrival before waiting, so a test can be sure the call is inside its exchange.
    // With the gate open it returns without blocking. Waiters on both flags share one condition
    // variable, hence notify_all: a single notice could wake the wrong one.
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    // Returns at once if a call has passed or reached the gate since the last close.
    void await_entry() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return entered_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // Starts open, so that opening a reader, which itself exchanges a frame, is not held up.
    bool open_ = true;
    bool entered_ = false;
};

// Reader n answers every block read with 16 bytes of value n, everything
// else with status 01; its answers wait behind its gate.
struct Reader {
    // The responder keeps a pointer to this object, so a Reader must stay at its address and
    // outlive every exchange on its script. The fixture therefore holds each one through a
    // unique_ptr.
    explicit Reader(uint8_t id) : id(id), script(std::make_shared<Script>()) {
        script->responder = [this](const Bytes& frame, int32_t) {
            gate.pass();
            // The length is tested before the command byte is read, so a short frame gets the
            // plain status answer instead of an access past its end.
            if (frame.size() > 4 && frame[2] == kReadBlockCommand)
                return frame_of("601101" + hex_of(Bytes(16, this->id)));
            return frame_of("600101");
        };
    }
    // What read_block returns for this reader: for id 2 it is "02" sixteen times, 32 hex digits.
    // The value differs for each reader, so a crossed answer is noticed.
    std::string block() const { return hex_of(Bytes(16, id)); }
    uint8_t id;
    Gate gate;
    std::shared_ptr<Script> script;
    // Threads of different sessions may open ports at the same time, so additions to the list are
    // guarded.
    std::mutex devices_mutex;
    std::vector<std::string> devices;  // what each open was for
};

// Gives each test four scripted readers behind a port factory. The library's open, claim and
// session code runs as usual, and only the port at the end is replaced.
class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_reset_for_tests();
        // COM n opens reader n, or the reader of the device it is mapped
        // to, and records that device.
        serial_set_factory([this](const Device& device) -> std::unique_ptr<SerialPort> {
            // Called before the reader is looked up, so a test can change mappings while an open
            // is already under way.
            if (before_open) before_open();
            // A device name missing from by_device falls back to the port number, so "reader-one"
            // on port 1 reaches reader 1. A number outside 1 to 4 makes at() throw, instead of
            // adding an empty entry as operator[] would.
            const auto named = by_device.find(device.name);
            Reader& r = *readers.at(named != by_device.end() ? named->second : device.port_number);
            {
                const std::lock_guard<std::mutex> lock(r.devices_mutex);
                r.devices.push_back(device.name);
            }
            // Counts only opens that got as far as the factory. An open refused earlier leaves it
            // unchanged, and several tests rely on that.
            ++r.script->opens;
            // The script outlives its ports, so the mark left by an earlier close has to be
            // cleared on each new open.
            r.script->closed = false;
            return std::make_unique<ScriptedPort>(r.script);
        });
        for (uint8_t n = 1; n <= 4; ++n) readers[n] = std::make_unique<Reader>(n);
    }
    void TearDown() override {
        // Gates are opened before the reset, so that no exchange stays stuck behind one when a
        // test stops early.
        for (auto& [n, r] : readers) r->gate.open();
        context_reset_for_tests();
        // Drops the factory, which holds a pointer to this fixture and must not be called once the
        // fixture is gone.
        serial_set_factory({});
        for (int32_t n = 1; n <= 4; ++n) icrw_map_port(n, "");
    }

    // A session with reader `port` open on it; the thread stays on it.
    int32_t session_on(int32_t port) {
        const int32_t s = icrw_session_new();
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one.
        EXPECT_GT(s, 0);
        EXPECT_EQ(icrw_session_use(s), 0);
        EXPECT_EQ(open_reader(port, kClock), 0);
        return s;
    }
    // The buffer holds 32 hex digits and the zero. A failed read gives an empty string, which
    // equals no reader's block, so callers need only one comparison.
    static std::string read_block() {
        char out[33] = {};
        return readblock_h(0, 4, out) == 0 ? out : "";
    }
    static std::string message() {
        char m[64] = {};
        getwyicerror(m);
        return m;
    }

    std::map<int32_t, std::unique_ptr<Reader>> readers;
    // Stays empty unless the test needs the device text, rather than the port number, to decide
    // which reader is opened.
    std::map<std::string, int32_t> by_device;
    // Runs in the open, after the device was claimed and before it opens.
    std::function<void()> before_open;
};

// Numbers only grow, so a stale number kept by a caller can never come to mean somebody else's
// session.
TEST_F(SessionsTest, NumbersAreNeverGivenTwiceAndOnlyLiveOnesAreTaken) {
    const int32_t a = icrw_session_new();
    const int32_t b = icrw_session_new();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    ASSERT_EQ(icrw_session_free(a), 0);
    const int32_t c = icrw_session_new();
    EXPECT_GT(c, b) << "a freed number is not given again";
    // Number 0 is the default session: it can be chosen but not freed. The others are negative,
    // already freed or not yet given out, and both calls refuse them with 1.
    const struct {
        int32_t number;
        int32_t use;
        int32_t free;
    } cases[] = {{0, 0, 1}, {-1, 1, 1}, {a, 1, 1}, {c + 100, 1, 1}, {INT32_MIN, 1, 1}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(icrw_session_use(row.number), row.use);
        EXPECT_EQ(icrw_session_free(row.number), row.free);
    }
    EXPECT_EQ(icrw_session_use(b), 0);
    EXPECT_EQ(icrw_session_use(a), 1);
    EXPECT_EQ(thread_record().session, b) << "a refused choice leaves the thread where it was";
    // The thread is still on b here. Having a session chosen does not make it busy; only a call
    // inside it does.
    EXPECT_EQ(icrw_session_free(b), 0);
    EXPECT_EQ(icrw_session_free(b), 1);
}

TEST_F(SessionsTest, SixtyFourSessionsBesidesTheDefaultOneAreLiveAtMost) {
    std::set<int32_t> numbers;
    // A set shows repeats: one number given twice, or more than one failure, would leave fewer
    // than kMaxSessions entries.
    for (std::size_t i = 0; i < kMaxSessions; ++i) numbers.insert(icrw_session_new());
    EXPECT_EQ(numbers.size(), kMaxSessions);
    EXPECT_EQ(numbers.count(-1), 0u);
    EXPECT_EQ(icrw_session_new(), -1);
    ASSERT_EQ(icrw_session_free(*numbers.begin()), 0);
    // The set is ordered, so begin() is the oldest number and rbegin() the newest. The freed slot
    // is used again, yet the number is above all earlier ones.
    EXPECT_GT(icrw_session_new(), *numbers.rbegin()) << "a slot freed, a new number";
}

TEST_F(SessionsTest, AThreadSwitchingSessionsCallByCallGetsEachReadersAnswers) {
    // Both mappings are made on the default session, whose map also serves the sessions created
    // afterwards.
    icrw_map_port(1, "reader-one");
    icrw_map_port(2, "reader-two");
    const int32_t one = session_on(1);
    const int32_t two = session_on(2);
    ASSERT_EQ(icrw_session_use(0), 0);
    ASSERT_EQ(open_reader(3, kClock), 0);
    for (int i = 0; i < 50; ++i) {
        // The session changes before each read, so any state shared between sessions would bring
        // back another reader's block.
        for (const auto& [session, reader] : {std::pair{one, 1}, std::pair{two, 2}, std::pair{0, 3}}) {
            ASSERT_EQ(icrw_session_use(session), 0);
            EXPECT_EQ(read_block(), readers[reader]->block()) << "session " << session << ", round " << i;
        }
    }
    // A single entry shows that switching sessions reuses the open port and does not open it
    // again.
    EXPECT_EQ(readers[1]->devices, std::vector<std::string>{"reader-one"});
    EXPECT_EQ(readers[2]->devices, std::vector<std::string>{"reader-two"});
    // 1 clock-set and 50 block reads each: no frame went to another reader.
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(readers[n]->script->written.size(), 51u) << "reader " << n;
    // The thread ended the loop on session 0, so this frees a session it is not on. Its port
    // closes without a goodbye frame, which keeps the count at 51.
    ASSERT_EQ(icrw_session_free(one), 0);
    EXPECT_TRUE(readers[1]->script->closed) << "freeing closes the port";
    EXPECT_FALSE(readers[2]->script->closed);
    EXPECT_EQ(readers[1]->script->written.size(), 51u) << "without a request to the reader";
}

TEST_F(SessionsTest, TwoSessionsRunAtOnceAndEachThreadGetsItsOwnReader) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The port is captured by value, because the loop variable is gone by the time the thread uses
    // it.
    for (int32_t port : {1, 2}) {
        threads.emplace_back([&, port] {
            const int32_t s = icrw_session_new();
            if (icrw_session_use(s) != 0 || open_reader(port, kClock) != 0) ++wrong;
            // The message is checked right after each read, so a status recorded by the other
            // thread would be caught as well as a wrong block.
            for (int i = 0; i < 1000; ++i)
                if (read_block() != readers[port]->block() || message() != text::kBlockRead) ++wrong;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // One clock-setting request and 1000 block reads.
    EXPECT_EQ(readers[1]->script->written.size(), 1001u);
    EXPECT_EQ(readers[2]->script->written.size(), 1001u);
}

TEST_F(SessionsTest, ACallOnOneSessionDoesNotWaitForACallHeldOnAnother) {
    const int32_t one = session_on(1);
    const int32_t two = session_on(2);
    // The gate closes only after both readers are open, since opening exchanges a frame and would
    // wait behind it.
    readers[1]->gate.close();
    std::thread held([&] {
        icrw_session_use(one);
        read_block();
    });
    readers[1]->gate.await_entry();
    std::thread free_one([&] {
        icrw_session_use(two);
        EXPECT_EQ(read_block(), readers[2]->block()) << "while session 1's call is held";
    });
    // Joined while the first call is still held. If the sessions shared one lock, this join would
    // never return.
    free_one.join();
    readers[1]->gate.open();
    held.join();
}

TEST_F(SessionsTest, ABusySessionIsNotFreedAndAFreedOneRefusesItsThreads) {
    const int32_t s = session_on(1);
    readers[1]->gate.close();
    // Starts at a value that is neither success nor failure here, so the later check proves that
    // the call really returned.
    std::atomic<int32_t> held_result{99};
    std::thread held([&] {
        icrw_session_use(s);
        char out[33] = {};
        held_result = readblock_h(0, 4, out);
    });
    readers[1]->gate.await_entry();
    // The main thread leaves the session, so what refuses the free below is the held call alone.
    ASSERT_EQ(icrw_session_use(0), 0);
    EXPECT_EQ(icrw_session_free(s), 1) << "a call is inside it";
    EXPECT_FALSE(readers[1]->script->closed);
    readers[1]->gate.open();
    held.join();
    // The refused free did not disturb the call, which still reads its block.
    EXPECT_EQ(held_result.load(), 0);
    EXPECT_EQ(icrw_session_free(s), 0);

    // A thread still on the freed number: every exchange and open refused,
    // nothing sent to any reader, until it chooses again.
    std::thread stale([&] {
        icrw_session_use(s);  // refused: the thread stays on session 0
        EXPECT_EQ(thread_record().session, 0);
        thread_record().session = s;  // as for a thread that chose it before the free
        // Frames sent so far to both readers, compared again below to show that the refused calls
        // sent nothing.
        const std::size_t sent = readers[1]->script->written.size() + readers[2]->script->written.size();
        // A marker text: a refused read must not write to the caller's buffer, not even a
        // terminating zero.
        char out[33] = "untouched";
        EXPECT_EQ(readblock_h(0, 4, out), -1);
        EXPECT_STREQ(out, "untouched");
        char m[64] = {};
        EXPECT_EQ(getwyicerror(m), ST_NO_SESSION);
        EXPECT_STREQ(m, text::kNoSession);
        EXPECT_EQ(open_reader(2, kClock), -1);
        EXPECT_EQ(context().last_status, ST_NO_SESSION);
        // Starting a trace is refused in the same way, as the freed session can no longer own one.
        EXPECT_EQ(enterdebug("never-made.trace", 1), -1);
        EXPECT_EQ(readers[1]->script->written.size() + readers[2]->script->written.size(), sent);
        // Zero opens mean that the refusal came before the port factory was reached.
        EXPECT_EQ(readers[2]->script->opens, 0);
        EXPECT_EQ(icrw_session_use(0), 0);
        EXPECT_EQ(open_reader(2, kClock), 0) << "back on the default session";
    });
    stale.join();
}

TEST_F(SessionsTest, ASessionWaitingForItsLockCountsAsBusy) {
    const int32_t s = session_on(1);
    readers[1]->gate.close();
    std::thread first([&] {
        icrw_session_use(s);
        read_block();
    });
    readers[1]->gate.await_entry();
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        icrw_session_use(s);
        EXPECT_EQ(read_block(), readers[1]->block());
        second_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_done.load()) << "calls on one session take turns";
    // The gate stays open once opened, so this lets through the first call and then the second
    // when its turn comes.
    readers[1]->gate.open();
    first.join();
    second.join();
    // With both calls finished, nobody holds or awaits the session's lock and the free goes
    // through.
    EXPECT_EQ(icrw_session_free(s), 0);
}

TEST_F(SessionsTest, TheSameDeviceIsOpenInOneSessionAtATime) {
    icrw_map_port(1, "shared-device");
    const int32_t one = session_on(1);
    const int32_t two = icrw_session_new();
    ASSERT_EQ(icrw_session_use(two), 0);
    const struct {
        const char* name;
        int32_t port;
    } cases[] = {{"the same number", 1}, {"another number mapped to the same text", 2}};
    // Made while on the second session. The first session's port 1 and this port 2 now share one
    // device text, which is what the claim compares, not the number.
    ASSERT_EQ(icrw_map_port(2, "shared-device"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_reader(c.port, kClock), -1);
        EXPECT_EQ(context().last_status, ST_PORT_OPEN);
        char device[64] = {};
        EXPECT_NE(icrw_last_os_error(nullptr, 0, device, sizeof device), 0);
        EXPECT_STREQ(device, "shared-device");
    }
    // The refused opens never reached the factory; reader 1's single open is the one made by the
    // first session.
    EXPECT_EQ(readers[2]->script->opens, 0);
    EXPECT_EQ(readers[1]->script->opens, 1);
    ASSERT_EQ(icrw_session_use(one), 0);
    ASSERT_EQ(close_reader(), 0);
    ASSERT_EQ(icrw_session_use(two), 0);
    EXPECT_EQ(open_reader(2, kClock), 0) << "free again once the first session closed it";
    // A failed open gives the device back too.
    ASSERT_EQ(icrw_session_use(one), 0);
    // The first session has closed its port, so it is free to try another device.
    ASSERT_EQ(icrw_map_port(3, "third"), 0);
    // Makes the open fail after the device has been claimed, the path on which the claim could be
    // left behind.
    readers[3]->script->refuse_queues = true;
    EXPECT_EQ(open_reader(3, kClock), -1);
    ASSERT_EQ(icrw_session_use(two), 0);
    ASSERT_EQ(close_reader(), 0);
    readers[3]->script->refuse_queues = false;
    // Port 4 gets the same text as the failed port 3, so only a leftover claim on "third" could
    // refuse this open.
    ASSERT_EQ(icrw_map_port(4, "third"), 0);
    EXPECT_EQ(open_reader(4, kClock), 0);
}

// A lookup tries the session's own map, then the default session's, and ends in an empty text when
// neither has the number.
TEST_F(SessionsTest, EachSessionMapsForItselfOverTheDefaultSessionsMap) {
    ASSERT_EQ(icrw_map_port(1, "set-at-start"), 0);
    const int32_t s = icrw_session_new();
    ASSERT_EQ(icrw_session_use(s), 0);
    EXPECT_EQ(mapped_device(1), "set-at-start") << "the default session's map serves every session";
    ASSERT_EQ(icrw_map_port(1, "own"), 0);
    EXPECT_EQ(mapped_device(1), "own");
    ASSERT_EQ(icrw_map_port(1, ""), 0);
    EXPECT_EQ(mapped_device(1), "set-at-start") << "an empty text falls back";
    ASSERT_EQ(icrw_map_port(2, "own-two"), 0);
    ASSERT_EQ(icrw_session_use(0), 0);
    EXPECT_EQ(mapped_device(2), "") << "a session's mapping stays its own";
    ASSERT_EQ(icrw_session_free(s), 0);
    // Set directly, because icrw_session_use would refuse a freed number.
    thread_record().session = s;
    EXPECT_EQ(mapped_device(2), "") << "a freed session's mappings are dropped";
    // Returns the thread to the default session, so the calls made in TearDown do not run on a
    // freed number.
    thread_record().session = 0;
}

TEST_F(SessionsTest, TwoThreadsMappingOneNumberAndOpeningAtOnceOpenTheirOwnDevices) {
    // Both threads use port number 1, so only the device text can lead them to different readers.
    by_device = {{"device-a", 1}, {"device-b", 2}};
    std::atomic<int> wrong{0};
    // Holds both threads until the two are created, so that their loops overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const int32_t s = icrw_session_new();
            icrw_session_use(s);
            const std::string own = t == 0 ? "device-a" : "device-b";
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                if (icrw_map_port(1, own.c_str()) != 0 || open_reader(1, kClock) != 0) ++wrong;
                // Closing in each round gives up the device, so every round goes through mapping,
                // claim and open again.
                if (read_block() != readers[t + 1]->block() || close_reader() != 0) ++wrong;
            }
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The whole list is compared: a single open that picked up the other session's mapping would
    // show as a foreign name or a wrong length.
    EXPECT_EQ(readers[1]->devices, std::vector<std::string>(200, "device-a"));
    EXPECT_EQ(readers[2]->devices, std::vector<std::string>(200, "device-b"));
}

// A mapping that another thread changes between the claim and the open
// changes nothing of that open: the device opened is the one claimed, so
// a second session is refused that device and may open the new mapping's.
TEST_F(SessionsTest, AMappingChangedBetweenClaimAndOpenCannotRedirectTheOpen) {
    by_device = {{"device-a", 1}, {"device-b", 2}};
    ASSERT_EQ(icrw_map_port(1, "device-a"), 0);
    bool remapped = false;
    // The hook runs for later opens too, so the flag limits the change to the first one. The new
    // thread starts on session 0 and alters the default map; joining it here completes the change
    // before the port is opened.
    before_open = [&] {
        if (remapped) return;
        remapped = true;
        std::thread([] { EXPECT_EQ(icrw_map_port(1, "device-b"), 0); }).join();
    };
    ASSERT_EQ(open_reader(1, kClock), 0);
    ASSERT_TRUE(remapped);
    EXPECT_EQ(readers[1]->devices, std::vector<std::string>{"device-a"});
    EXPECT_TRUE(readers[2]->devices.empty());
    EXPECT_EQ(read_block(), readers[1]->block());

    const int32_t other = icrw_session_new();
    ASSERT_EQ(icrw_session_use(other), 0);
    // This mapping is the second session's own, so it names the device that the first session
    // holds under port 1.
    ASSERT_EQ(icrw_map_port(2, "device-a"), 0);
    EXPECT_EQ(open_reader(2, kClock), -1) << "device-a is the first session's";
    // The session has no mapping of its own for port 1 and takes the default one, by now
    // "device-b".
    EXPECT_EQ(open_reader(1, kClock), 0) << "device-b was never claimed";
    EXPECT_EQ(readers[2]->devices, std::vector<std::string>{"device-b"});
}

TEST(FairLock, HandsItselfToTheLongestWaiter) {
    FairLock lock;
    ASSERT_TRUE(lock.lock());
    std::atomic<bool> waiter_has_it{false};
    std::thread waiter([&] {
        lock.lock();
        waiter_has_it = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.unlock();
    });
    // Gives the waiter time to queue up before the lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.unlock();
    // Taken straight back, a plain mutex would usually be ours again.
    ASSERT_TRUE(lock.lock());
    // The waiter sets the flag while it holds the lock, so it must already be true if the second
    // lock() here was served after it.
    EXPECT_TRUE(waiter_has_it.load());
    lock.unlock();
    waiter.join();
}

TEST(FairLock, AWaiterThatGivesUpLeavesTheQueueAsItWas) {
    FairLock lock;
    ASSERT_TRUE(lock.lock());
    const auto start = Clock::now();
    bool got = true;
    // The argument is a point in time on the monotonic clock, not a duration: here 100 ms from
    // now.
    std::thread late([&] { got = lock.lock(monotonic_ms() + 100); });
    // got is a plain bool; the join is what makes it safe to read afterwards.
    late.join();
    EXPECT_FALSE(got);
    // Five milliseconds of tolerance for clock rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));
    lock.unlock();
    // The deadline is already due, yet a free lock is still granted. An entry left in the queue by
    // the waiter that gave up would make this fail.
    EXPECT_TRUE(lock.lock(monotonic_ms())) << "free, with nobody queued";
    lock.unlock();
}

// The unload marks the library closing, waits its turn behind the call
// under way, closes every session's port, and leaves later callers failing
// at once. (The thread is done calling before the unload ends: on Windows
// the unload frees the per-thread states.)
TEST_F(SessionsTest, TheUnloadWaitsForTheCallUnderWayAndClosesEverySession) {
    // Opened on the default session, so the unload has to close that one as well as the two
    // created below.
    ASSERT_EQ(open_reader(3, kClock), 0);
    const int32_t one = session_on(1);
    session_on(2);
    readers[1]->gate.close();
    std::atomic<int32_t> held_result{99};
    std::thread busy([&] {
        icrw_session_use(one);
        char out[33] = {};
        held_result = readblock_h(0, 4, out);
    });
    readers[1]->gate.await_entry();
    // A thread of its own has to open the gate, because the main thread is inside library_unload
    // by then.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        readers[1]->gate.open();
    });
    const auto start = Clock::now();
    library_unload();
    const auto took = Clock::now() - start;
    opener.join();
    busy.join();
    // Slightly under 100 ms, since the opener may have begun its sleep before the clock was read.
    EXPECT_GE(took, std::chrono::milliseconds(90)) << "it waited for the call under way";
    EXPECT_LT(took, std::chrono::milliseconds(kUnloadWaitMs));
    EXPECT_EQ(held_result.load(), 0) << "the call under way ends as it would have";
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(readers[n]->script->closed) << "reader " << n;
    // Late callers: exchanges fail as on a closed port, opens are refused.
    icrw_session_use(0);
    // Puts a port in place without an open. The read below thus fails because of the closing mark,
    // not for want of a port.
    attach_scripted_port(readers[4]->script);
    char out[33] = {};
    EXPECT_EQ(readblock_h(0, 4, out), -1);
    EXPECT_EQ(context().last_status, ST_WRITE_TIMEOUT);
    EXPECT_TRUE(readers[4]->script->written.empty());
    EXPECT_EQ(close_reader(), -1);
    EXPECT_EQ(open_reader(4, kClock), -1);
    EXPECT_EQ(context().last_status, ST_PORT_OPEN);
    EXPECT_EQ(readers[4]->script->opens, 0);
    EXPECT_EQ(icrw_session_new(), -1);
}

TEST_F(SessionsTest, TheUnloadGivesUpOnACallThatOutlastsItsWait) {
    const int32_t one = session_on(1);
    readers[1]->gate.close();
    std::thread held([&] {
        icrw_session_use(one);
        read_block();
    });
    readers[1]->gate.await_entry();
    const auto start = Clock::now();
    library_unload();
    const auto took = Clock::now() - start;
    // The lower bound allows for timer rounding, the upper one for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(kUnloadWaitMs - 10));
    EXPECT_LT(took, std::chrono::milliseconds(kUnloadWaitMs + 2000));
    EXPECT_FALSE(readers[1]->script->closed) << "never closed under the call that holds it";
    // Only after the checks may the held call go on; without this the join below would never
    // return.
    readers[1]->gate.open();
    held.join();
}

}  // namespace
}  // namespace icrw::testing
