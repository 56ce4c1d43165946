// The integration scenarios of tests/scenarios against libicrw.so: one
// GoogleTest case per scenario, each with its own icrw-sim on a
// pseudo-terminal and its own COM number, so ctest runs them side by side.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "icrw/icrw.h"
#include "icrw/icrw_posix.h"
#include "scenarios.h"
#include "sim_process.h"

namespace {

int32_t g_port = 0;

// The scenario's simulator options with its file names put in.
std::vector<std::string> sim_arguments(const char* options, const std::map<std::string, std::string>& files) {
    std::vector<std::string> args;
    std::istringstream words(options);
    for (std::string word; words >> word;) {
        const auto file = files.find(word);
        args.push_back(file == files.end() ? word : file->second);
    }
    return args;
}

// "FILE:TEXT=N;...": TEXT occurs N times in FILE.
void check_files(const char* checks, const std::map<std::string, std::string>& files) {
    std::istringstream items(checks);
    for (std::string item; std::getline(items, item, ';');) {
        if (item.empty()) continue;
        const std::size_t colon = item.find(':');
        const std::size_t equals = item.rfind('=');
        ASSERT_TRUE(colon != std::string::npos && equals != std::string::npos && equals > colon) << item;
        const std::string path = files.at(item.substr(0, colon));
        const std::string text = item.substr(colon + 1, equals - colon - 1);
        const std::string content = icrw_it::file_text(path);
        EXPECT_EQ(icrw_it::count_of(content, text), std::stoul(item.substr(equals + 1)))
            << "\"" << text << "\" in " << path << ":\n" << content;
    }
}

class Scenario : public ::testing::TestWithParam<int> {};

TEST_P(Scenario, Runs) {
    const IcrwScenario& scenario = icrw_scenarios[GetParam()];
    icrw_it::TempDir dir;
    const std::map<std::string, std::string> files = {{"@image", dir.file("card.txt")},
                                                      {"@log", dir.file("frames.log")}};
    g_port = 11 + GetParam();
    for (int run = 0; run < scenario.runs; ++run) {
        icrw_it::SimProcess sim(sim_arguments(scenario.sim_options, files));
        ASSERT_TRUE(sim.ready()) << "icrw-sim did not start: " << sim.errors();
        ASSERT_EQ(icrw_map_port(g_port, sim.pty().c_str()), 0);
        scenario.run(run);
        // The port closed and the remembered line speed back at 115200 (a
        // changebaudrate without a port stores the speed and sends
        // nothing), so that scenarios run one after another in one process
        // start alike.
        close_reader();
        changebaudrate(115200);
        icrw_map_port(g_port, "");
        EXPECT_EQ(sim.stop(), 0) << "icrw-sim exit status; its errors: " << sim.errors();
    }
    check_files(scenario.file_checks, files);
}

INSTANTIATE_TEST_SUITE_P(Sim, Scenario, ::testing::Range(0, icrw_scenario_count),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(icrw_scenarios[info.param].name);
                         });

}  // namespace

extern "C" void scenario_check(int ok, const char* name, const char* why_format, ...) {
    if (ok) return;
    char why[1024];
    va_list args;
    va_start(args, why_format);
    std::vsnprintf(why, sizeof why, why_format, args);
    va_end(args);
    ADD_FAILURE() << name << ": " << why;
}

extern "C" int32_t scenario_port(void) { return g_port; }
