// The integration scenarios of tests/scenarios against libicrw.so: one
// GoogleTest case per scenario, each with its own folder, its own icrw-sim
// on a pseudo-terminal and its own COM number, so ctest runs them side by
// side. This file is the scenarios' native host (see scenarios.h); the
// Wine host is tests/windows/wine_harness.py.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "icrw/icrw.h"
#include "icrw/icrw_posix.h"
#include "delaying_proxy.h"
#include "scenarios.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;

int32_t g_port = 0;

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string hex_of(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

std::string bytes_of(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The part of "A | B | C" that serves run (the last one for the runs after
// it), without its surrounding blanks.
std::string part_for_run(const std::string& options, int run) {
    std::vector<std::string> parts;
    std::istringstream in(options);
    for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
    if (parts.empty()) return "";
    return parts[std::min<std::size_t>(static_cast<std::size_t>(run), parts.size() - 1)];
}

// One scenario's folder and simulator, and the requests it makes.
class Host {
public:
    Host() : folder_(dir_.file("")) {
        // The superuser writes through read-only folders: its simulators
        // run as nobody, who owns the folder.
        if (geteuid() != 0) return;
        const passwd* nobody = getpwnam("nobody");
        user_.uid = nobody != nullptr ? nobody->pw_uid : 65534;
        user_.gid = nobody != nullptr ? nobody->pw_gid : 65534;
        program_.emplace();
        user_.program = program_->path();
    }

    ~Host() {
        for (const std::string& path : read_only_) chmod(path.c_str(), 0700);
    }

    // "@NAME" as a path in the folder (its folders made), else word.
    std::string path_of(const std::string& word) {
        if (word.empty() || word[0] != '@') return word;
        const fs::path path = folder_ + word.substr(1);
        fs::create_directories(path.parent_path());
        return path.string();
    }

    // The folder's paths in text shown as @NAME again.
    std::string shown(std::string text) const {
        for (std::size_t at = text.find(folder_); at != std::string::npos; at = text.find(folder_, at + 1))
            text.replace(at, folder_.size(), "@");
        return text;
    }

    // A simulator with the options of a run (or a "second" request).
    std::unique_ptr<icrw_it::SimProcess> start(const std::string& options) {
        icrw_it::SimStart how = user_;
        std::vector<std::string> args;
        for (const std::string& word : words_of(options)) {
            if (word.rfind("+fsize=", 0) == 0)
                how.file_size_limit = std::stoll(word.substr(7));
            else if (word == "+proxy")
                continue;
            else
                args.push_back(path_of(word));
        }
        hand_over();
        return std::make_unique<icrw_it::SimProcess>(args, how);
    }

    void serve(icrw_it::SimProcess* sim) { sim_ = sim; }

    // The device the library opens for a run: the simulator's pty, or with
    // "+proxy" a delaying proxy's in front of it.
    std::string device_for(const icrw_it::SimProcess& sim, const std::string& options) {
        proxy_.reset();
        const std::vector<std::string> words = words_of(options);
        if (std::find(words.begin(), words.end(), "+proxy") == words.end()) return sim.pty();
        proxy_ = std::make_unique<icrw_it::DelayingProxy>(sim.pty(), icrw_it::DelayingProxy::Side::pty);
        return proxy_->device();
    }
    // Ends a run's proxy, which keeps the simulator's pty open.
    void drop_proxy() { proxy_.reset(); }
    void serve_through(icrw_it::DeviceServer* server) { server_ = server; }
    const std::string& folder() const { return folder_; }

    // What the simulator of a run wrote on its standard error, for @stderr.
    void keep_errors(const std::string& errors) {
        std::ofstream(path_of("@stderr"), std::ios::app) << errors;
    }

    std::string answer(const std::string& request) {
        const std::size_t blank = request.find(' ');
        const std::string verb = request.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : request.substr(blank + 1);
        const std::vector<std::string> words = words_of(rest);
        if (verb == "control" && sim_ != nullptr) {
            std::string line;
            for (const std::string& word : words) line += (line.empty() ? "" : " ") + path_of(word);
            if (!sim_->send_line(line) || !sim_->send_line("status")) return "error: the simulator's input is closed";
            return shown(sim_->read_line());
        }
        if (verb == "second") return second(rest);
        if (request == "hold answer" && proxy_)
            return proxy_->hold_next(icrw_it::DelayingProxy::Hold::answer) ? "ok" : "error: the proxy is gone";
        if (verb == "server" && server_ != nullptr) return server(rest);
        if (words.size() == 2 && verb == "link") {
            fs::create_symlink(path_of(words[1]), path_of(words[0]));
            return "ok";
        }
        if (words.size() == 2 && verb == "write") {
            std::ofstream(path_of(words[0]), std::ios::binary) << bytes_of(words[1]);
            return "ok";
        }
        if (words.size() == 1 && verb == "readonly") {
            const std::string path = path_of(words[0]);
            read_only_.push_back(path);
            return chmod(path.c_str(), 0500) == 0 ? "ok" : "error: chmod failed";
        }
        if (words.size() == 1 && verb == "read") return hex_of(icrw_it::file_text(path_of(words[0])));
        if (words.size() == 1 && verb == "mode") return mode(path_of(words[0]));
        return "error: unknown request '" + request + "'";
    }

private:
    std::string server(const std::string& what) {
        if (what == "url") return server_->url();
        if (what == "refused") return server_->refused_url();
        if (what == "stop") {
            server_->stop();
            return "ok";
        }
        if (what == "start") return server_->start() ? "ok" : "error: ser2net did not start: " + server_->output();
        // "flood HEX": a hostile server that sends those bytes over and
        // over; its address.
        if (what.rfind("flood ", 0) == 0) {
            const std::string unit = bytes_of(what.substr(6));
            floods_.push_back(std::make_unique<icrw_it::FloodServer>(std::vector<uint8_t>(unit.begin(), unit.end())));
            return floods_.back()->address();
        }
        return "error: unknown server request '" + what + "'";
    }

    std::string second(const std::string& options) {
        const auto other = start(options);
        if (other->ready()) {
            other->stop();
            return "served";
        }
        const int status = other->wait_exit();
        std::string errors = shown(other->errors());
        for (char& c : errors)
            if (c == '\n') c = ' ';
        return "exit " + std::to_string(status) + " " + errors;
    }

    static std::string mode(const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return "missing";
        if (S_ISLNK(st.st_mode)) return "link";
        char bits[8];
        std::snprintf(bits, sizeof bits, "%o", st.st_mode & 0777u);
        return std::string(S_ISDIR(st.st_mode) ? "folder " : "file ") + bits;
    }

    // Everything in the folder to the user the simulators run as.
    void hand_over() {
        if (user_.uid == static_cast<uid_t>(-1)) return;
        std::error_code ignored;
        lchown(folder_.c_str(), user_.uid, user_.gid);
        for (const auto& entry : fs::recursive_directory_iterator(folder_, ignored))
            lchown(entry.path().c_str(), user_.uid, user_.gid);
    }

    icrw_it::TempDir dir_;
    const std::string folder_;  // with its trailing '/'
    std::optional<icrw_it::SharedSimProgram> program_;  // as the superuser
    icrw_it::SimStart user_;
    icrw_it::SimProcess* sim_ = nullptr;
    std::unique_ptr<icrw_it::DelayingProxy> proxy_;
    icrw_it::DeviceServer* server_ = nullptr;
    std::vector<std::unique_ptr<icrw_it::FloodServer>> floods_;
    std::vector<std::string> read_only_;
};

Host* g_host = nullptr;

// "FILE:TEXT=N;...": TEXT occurs N times in FILE.
void check_files(const char* checks, Host& host) {
    std::istringstream items(checks);
    for (std::string item; std::getline(items, item, ';');) {
        if (item.empty()) continue;
        const std::size_t colon = item.find(':');
        const std::size_t equals = item.rfind('=');
        ASSERT_TRUE(colon != std::string::npos && equals != std::string::npos && equals > colon) << item;
        const std::string path = host.path_of(item.substr(0, colon));
        const std::string text = item.substr(colon + 1, equals - colon - 1);
        const std::string content = icrw_it::file_text(path);
        EXPECT_EQ(icrw_it::count_of(content, text), std::stoul(item.substr(equals + 1)))
            << "\"" << text << "\" in " << path << ":\n" << content;
    }
}

class Scenario : public ::testing::TestWithParam<int> {};

TEST_P(Scenario, Runs) {
    const IcrwScenario& scenario = icrw_scenarios[GetParam()];
    Host host;
    g_host = &host;
    g_port = 11 + GetParam();
    for (int run = 0; run < scenario.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string options = part_for_run(scenario.sim_options, run);
        const auto sim = host.start(options);
        ASSERT_TRUE(sim->ready()) << "icrw-sim did not start: " << sim->errors();
        const std::string device = host.device_for(*sim, options);
        ASSERT_FALSE(device.empty()) << "the proxy did not start";
        ASSERT_EQ(icrw_map_port(g_port, device.c_str()), 0);
        host.serve(sim.get());
        scenario.run(run);
        // The port closed and the remembered line speed back at 115200 (a
        // changebaudrate without a port stores the speed and sends
        // nothing), so that scenarios run one after another in one process
        // start alike.
        close_reader();
        changebaudrate(115200);
        icrw_map_port(g_port, "");
        host.serve(nullptr);
        host.drop_proxy();
        EXPECT_EQ(sim->stop(), 0) << "icrw-sim exit status; its errors: " << sim->errors();
        host.keep_errors(sim->errors());
    }
    check_files(scenario.file_checks, host);
    g_host = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Sim, Scenario, ::testing::Range(0, icrw_scenario_count),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(icrw_scenarios[info.param].name);
                         });

// The same scenarios with the simulator on its TCP line: the COM port
// mapped to the URL icrw-sim --listen prints.
class SimTcpScenario : public ::testing::TestWithParam<int> {};

TEST_P(SimTcpScenario, Runs) {
    const IcrwScenario* scenario = icrw_find_scenario(icrw_sim_tcp_scenarios[GetParam()]);
    ASSERT_NE(scenario, nullptr) << icrw_sim_tcp_scenarios[GetParam()];
    Host host;
    g_host = &host;
    g_port = 120 + GetParam();
    for (int run = 0; run < scenario->runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto sim = host.start(part_for_run(scenario->sim_options, run) + " --listen 127.0.0.1:0");
        ASSERT_TRUE(sim->ready()) << "icrw-sim did not start: " << sim->errors();
        ASSERT_EQ(sim->pty().rfind("tcp://127.0.0.1:", 0), 0u) << sim->pty();
        ASSERT_EQ(icrw_map_port(g_port, sim->pty().c_str()), 0);
        host.serve(sim.get());
        scenario->run(run);
        close_reader();
        changebaudrate(115200);
        icrw_map_port(g_port, "");
        host.serve(nullptr);
        EXPECT_EQ(sim->stop(), 0) << "icrw-sim exit status; its errors: " << sim->errors();
        host.keep_errors(sim->errors());
    }
    check_files(scenario->file_checks, host);
    g_host = nullptr;
}

INSTANTIATE_TEST_SUITE_P(SimTcp, SimTcpScenario, ::testing::Range(0, icrw_sim_tcp_scenario_count),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(icrw_sim_tcp_scenarios[info.param]);
                         });

#if defined(ICRW_SER2NET_PATH)
// The speed of a simulator started with these options.
int32_t baud_of(const std::string& options) {
    const std::vector<std::string> words = words_of(options);
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--baud") return std::stoi(words[i + 1]);
    return 115200;
}

// Each network scenario over each network line, with ser2net in front of
// the simulator: RFC 2217 starting at 115200, raw TCP at the reader's speed.
class NetworkScenario : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(NetworkScenario, Runs) {
    const auto [index, kind] = GetParam();
    const IcrwScenario& scenario = icrw_network_scenarios[index];
    Host host;
    g_host = &host;
    g_port = 200 + 2 * index + (std::string(kind) == "tcp" ? 1 : 0);
    for (int run = 0; run < scenario.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string options = part_for_run(scenario.sim_options, run);
        const auto sim = host.start(options);
        ASSERT_TRUE(sim->ready()) << "icrw-sim did not start: " << sim->errors();
        const int32_t speed = std::string(kind) == "tcp" ? baud_of(options) : 115200;
        icrw_it::DeviceServer server(kind, sim->pty(), speed, host.folder());
        ASSERT_TRUE(server.start()) << "ser2net did not start: " << server.output();
        host.serve(sim.get());
        host.serve_through(&server);
        scenario.run(run);
        close_reader();
        changebaudrate(115200);
        icrw_map_port(g_port, "");
        host.serve(nullptr);
        host.serve_through(nullptr);
        server.stop();
        EXPECT_EQ(sim->stop(), 0) << "icrw-sim exit status; its errors: " << sim->errors();
    }
    check_files(scenario.file_checks, host);
    g_host = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Ser2net, NetworkScenario,
                         ::testing::Combine(::testing::Range(0, icrw_network_scenario_count),
                                            ::testing::Values("rfc2217", "tcp")),
                         [](const ::testing::TestParamInfo<std::tuple<int, const char*>>& info) {
                             return std::string(std::get<1>(info.param)) + "_" +
                                    icrw_network_scenarios[std::get<0>(info.param)].name;
                         });
#endif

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

extern "C" void scenario_host(const char* request, char* answer, size_t size) {
    const std::string text = g_host != nullptr ? g_host->answer(request) : "error: no scenario runs";
    std::snprintf(answer, size, "%s", text.c_str());
}
