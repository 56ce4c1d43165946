// The session cases of tests/scenarios/sessions.c and the wait cases of
// tests/scenarios/waits.c against libicrw.so and two icrw-sim processes
// (this file is their native host; the Wine host is
// tests/windows/sessions_main.c with wine_harness.py), and the exit of a
// process whose threads are busy on two sessions with silent readers, or
// waiting for a card.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "icrw/icrw_ext.h"
#include "sessions.h"
#include "sim_process.h"

extern char** environ;

namespace {

std::unique_ptr<icrw_it::SimProcess> g_sims[2];
constexpr int32_t kFirstPort = 71;

// The simulator's status line after a control line (or alone).
std::string status_of(int reader) {
    g_sims[reader]->send_line("status");
    return g_sims[reader]->read_line();
}

class Sessions : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        for (int r = 0; r < 2; ++r) {
            g_sims[r] = std::make_unique<icrw_it::SimProcess>(std::vector<std::string>{});
            ASSERT_TRUE(g_sims[r]->ready()) << g_sims[r]->errors();
            ASSERT_EQ(icrw_map_port(kFirstPort + r, g_sims[r]->pty().c_str()), 0);
        }
    }
    void TearDown() override {
        for (int r = 0; r < 2; ++r) {
            icrw_map_port(kFirstPort + r, "");
            EXPECT_EQ(g_sims[r]->stop(), 0) << g_sims[r]->errors();
            g_sims[r].reset();
        }
    }
};

TEST_P(Sessions, Case) { icrw_session_cases[GetParam()].run(); }

class Waits : public Sessions {};

TEST_P(Waits, Case) { icrw_wait_cases[GetParam()].run(); }

INSTANTIATE_TEST_SUITE_P(TwoSimulators, Waits, ::testing::Range(0, icrw_wait_case_count),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(icrw_wait_cases[info.param].name);
                         });

INSTANTIATE_TEST_SUITE_P(TwoSimulators, Sessions, ::testing::Range(0, icrw_session_case_count),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(icrw_session_cases[info.param].name);
                         });

// A child that exits while a thread of each of two sessions is inside a
// call on a silent reader: the unload waits for at most the exchanges
// under way (2 s each, at once), never for a thread that takes the lock
// straight back.
TEST_F(Sessions, ExitWithBusyThreadsOnTwoSessionsReturnsWithinThreeSeconds) {
    for (int r = 0; r < 2; ++r) {
        g_sims[r]->send_line("fault fault-after 1 ignore 1000000");
        ASSERT_NE(status_of(r), "");
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = ICRW_SESSIONS_EXIT_CHILD, pty0 = g_sims[0]->pty(), pty1 = g_sims[1]->pty();
    char* argv[] = {program.data(), pty0.data(), pty1.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1) line += c;
    const auto exit_asked = std::chrono::steady_clock::now();
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    const auto took = std::chrono::steady_clock::now() - exit_asked;
    close(out[0]);
    EXPECT_EQ(line.rfind("exiting", 0), 0u) << "the child did not set up: " << line;
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
    EXPECT_LT(took, std::chrono::seconds(3));
}

// A child that exits while a thread waits for a card that never comes:
// the wait ends at the unload's wake-up, within the bound the unload
// keeps for a call under way.
TEST_F(Sessions, ExitWithAWaitUnderWayReturnsWithinTheUnloadBound) {
    g_sims[0]->send_line("remove");
    ASSERT_NE(status_of(0), "");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = ICRW_SESSIONS_EXIT_CHILD, mode = "wait", pty0 = g_sims[0]->pty();
    char* argv[] = {program.data(), mode.data(), pty0.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1) line += c;
    const auto exit_asked = std::chrono::steady_clock::now();
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    const auto took = std::chrono::steady_clock::now() - exit_asked;
    close(out[0]);
    EXPECT_EQ(line.rfind("exiting", 0), 0u) << "the child did not set up: " << line;
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace

extern "C" {

void sessions_check(int ok, const char* name, const char* why_format, ...) {
    if (ok) return;
    char why[512];
    va_list args;
    va_start(args, why_format);
    std::vsnprintf(why, sizeof why, why_format, args);
    va_end(args);
    ADD_FAILURE() << name << ": " << why;
}

int32_t sessions_port(int reader) { return kFirstPort + reader; }

const char* sessions_device(int reader) { return g_sims[reader]->pty().c_str(); }

void sessions_control(int reader, const char* line) {
    g_sims[reader]->send_line(line);
    status_of(reader);
}

// The default card with serial number 0A0B0C0D0E: block 0 holds the
// serial, its XOR and maker bytes; every trailer the transport keys.
const char* sessions_other_card(int reader) {
    static std::string paths[2];
    if (!paths[reader].empty()) return paths[reader].c_str();
    static icrw_it::TempDir dir;
    paths[reader] = dir.file("other" + std::to_string(reader) + ".img");
    std::FILE* f = std::fopen(paths[reader].c_str(), "w");
    std::fprintf(f, "block 00 0A0B0C0D0E0E696372772D73696D2121\n");
    for (int b = 1; b < 64; ++b)
        std::fprintf(f, "block %02d %s\n", b,
                     b % 4 == 3 ? "FFFFFFFFFFFFFF078069FFFFFFFFFFFF" : "00000000000000000000000000000000");
    std::fprintf(f, "pro-balance 10000\n");
    std::fclose(f);
    return paths[reader].c_str();
}

long sessions_requests(int reader) {
    const std::string status = status_of(reader);
    const std::size_t at = status.find("\"requests\":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 11));
}

}  // extern "C"
