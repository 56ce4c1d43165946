// fork() in a program that holds a reader (fork_child.c): a child that
// exits leaves the parent's hold on the port and its trace as they were,
// and a child that calls into a session another thread was inside at the
// fork gets a clear status at once instead of waiting for a lock nobody
// will give back.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "icrw/icrw_ext.h"
#include "sim_fixture.h"

extern char** environ;

namespace icrw_it {
namespace {

constexpr int32_t kStatusPortOpen = 10019;
constexpr int32_t kStatusNoSession = 10026;

// fork_child with its standard input and output on pipes.
class ForkChild {
public:
    explicit ForkChild(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        args.insert(args.begin(), ICRW_FORK_CHILD);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ForkChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(to_);
        close(from_);
    }

    // The next line, "" when none comes within timeout_ms (a hang).
    std::string line(int timeout_ms = 15000) {
        std::string text;
        char c = 0;
        pollfd p{from_, POLLIN, 0};
        while (poll(&p, 1, timeout_ms) == 1 && read(from_, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    void go() { (void)!write(to_, "go\n", 3); }
    // The exit status, -1 when it did not exit normally within the wait.
    int finish(int timeout_ms = 15000) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

class Fork : public SimTest {
protected:
    void SetUp() override { start_sim(64); }
};

// Before, the child's unload released the parent's flock (and TIOCEXCL),
// so a second program could take the reader beside the parent, and
// flushed its copy of the trace buffer into the parent's file.
TEST_F(Fork, AnExitingChildLeavesTheParentsHoldAndTraceAsTheyWere) {
    const std::string trace = dir.file("parent.trace");
    ForkChild program({sim->pty(), "exit", trace});
    ASSERT_EQ(program.line(), "child-exited");
    EXPECT_EQ(open(), kResultLink) << "a second opener is still refused";
    EXPECT_EQ(error_number(), kStatusPortOpen);
    const int32_t os_error = icrw_last_os_error(nullptr, 0, nullptr, 0);
    EXPECT_TRUE(os_error == EWOULDBLOCK || os_error == EBUSY) << "os error " << os_error;
    program.go();
    EXPECT_EQ(program.line(), "parent-ok");
    EXPECT_EQ(program.finish(), 0);
    const std::string text = file_text(trace);
    EXPECT_EQ(count_of(text, "\r\ns:\x60\x08\x35"), 1u) << "the clock set, written once";
    EXPECT_EQ(count_of(text, "\r\ns:\x60\x03\x31"), 2u) << "the two card opens, each once";
}

TEST_F(Fork, AChildCallingIntoASessionBusyAtTheForkGetsAClearStatus) {
    ForkChild program({sim->pty(), "busy"});
    ASSERT_EQ(program.line(), "opened");
    sim->send_line("fault ignore 1");
    sim->send_line("status");
    ASSERT_NE(sim->read_line(), "");
    program.go();
    const std::string expected[] = {
        "child readblock_h -1 " + std::to_string(kStatusNoSession),
        "child hextoascii 0 ",
        "child open_reader -1 " + std::to_string(kStatusPortOpen),
    };
    for (const std::string& e : expected) {
        const std::string got = program.line();
        EXPECT_EQ(got.substr(0, e.size()), e) << "a hang shows as an empty line";
    }
    EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace icrw_it
