// Unloading the shared library: a process that exits with the port open
// (and the trace on) ends cleanly, linked or loaded with dlopen, and
// dlclose really unloads, so a host that loads the library again and again
// finds the port free each time and keeps no descriptor. Each case runs in
// a child process of its own (unload/unload_child.c).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "sim_fixture.h"

extern char** environ;

namespace icrw_it {
namespace {

struct ChildResult {
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended it
};

ChildResult run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return {};
    if (WIFEXITED(raw)) return {true, WEXITSTATUS(raw)};
    return {false, WIFSIGNALED(raw) ? WTERMSIG(raw) : -1};
}

class Unload : public SimTest {
protected:
    void SetUp() override { start_sim(51); }
};

TEST_F(Unload, ExitWithThePortOpenAndTheTraceOnEndsCleanly) {
    const struct {
        const char* name;
        std::vector<std::string> program;
    } cases[] = {
        {"linked", {ICRW_UNLOAD_CHILD_LINKED}},
        {"dlopened", {ICRW_UNLOAD_CHILD_DLOPEN, ICRW_LIBRARY_PATH}},
    };
    for (const auto& c : cases) {
        for (const bool trace : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (trace ? " with trace" : ""));
            const std::string trace_file = dir.file(std::string(c.name) + ".trace");
            std::vector<std::string> args = c.program;
            args.insert(args.end(), {sim->pty(), "exit-open"});
            if (trace) args.push_back(trace_file);
            const ChildResult r = run_child(args);
            EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
            EXPECT_EQ(r.status, 0);
            if (trace) {
                EXPECT_EQ(count_of(file_text(trace_file), "\r\ns:"), 1u) << "the clock-set request";
            }
        }
    }
}

TEST_F(Unload, AThousandLoadOpenUnloadRoundsLeaveNothingBehind) {
    const ChildResult r = run_child({ICRW_UNLOAD_CHILD_DLOPEN, ICRW_LIBRARY_PATH, sim->pty(), "reload", "1000"});
    EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 0) << "every open succeeds, the library leaves the address space, no descriptor stays";
}

}  // namespace
}  // namespace icrw_it
