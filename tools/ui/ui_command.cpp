// Running the workbench: the simulator (with --sim), the reader worker, the
// server, and an orderly end on SIGINT, SIGTERM or SIGHUP.
#include "ui/ui_command.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "ui/reader_jobs.h"
#include "ui/reader_worker.h"
#include "ui/server.h"
#include "ui/sim_process.h"
#include "common/keys.h"
#include "common/report.h"
#include "ui/trace_log.h"

namespace icrw::ui {

namespace {

// The simulator or the server that cannot start is the tool's link failure.
constexpr int kExitOk = icrw::tool::kExitOk;
constexpr int kExitStart = icrw::tool::kExitLink;
constexpr int32_t kLastHttpPort = 65535;

struct UiOptions {
    int32_t port = 1;
    std::string device;
    int32_t baud = 0;
    int32_t http_port = 0;
    bool no_browser = false;
    bool sim = false;
    std::vector<std::string> sim_arguments;
    std::vector<std::string> own_options;   // --no-browser, --keys, ...: the workbench's, not the simulator's
    std::optional<icrw::tool::Keys> keys;   // --key -, --keys, or the environment's
};

std::vector<std::string>& taken_sim_arguments() {
    static std::vector<std::string> words;
    return words;
}

// A private folder for the job traces and the simulator's card images.
class WorkDir {
public:
    WorkDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/icrw-ui-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Opens the page through a launcher file in the private folder: a page
// that forwards to the address. The address carries the token, and every
// local user can read a program's command line (/proc/PID/cmdline), so the
// token never stands on the opener's command line or the browser's.
void open_browser(const std::string& address, const std::filesystem::path& folder) {
    const std::string launcher = (folder / "open.html").string();
    const std::string page = write_launcher_page(launcher, address);
    if (page.empty()) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A grandchild runs the opener, so no child is left to reap.
        if (::fork() == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            ::execlp("xdg-open", "xdg-open", page.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(0);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

bool has_option(const std::vector<std::string>& words, const char* option) {
    for (const std::string& w : words)
        if (w == option || w.rfind(std::string(option) + "=", 0) == 0) return true;
    return false;
}

// The words after --sim that are options of icrw itself: put there, they
// went to the simulator.
std::vector<std::string> misplaced_options(const UiOptions& o) {
    std::vector<std::string> found;
    for (const std::string& word : o.sim_arguments) {
        const std::string name = word.substr(0, word.find('='));
        if (std::find(o.own_options.begin(), o.own_options.end(), name) != o.own_options.end())
            found.push_back(name);
    }
    return found;
}

// Why the simulator did not start, and where its words came from.
int sim_start_failure(const UiOptions& o, const std::string& what) {
    std::string text = "icrw ui: " + what + "\n";
    std::string words;
    for (const std::string& w : o.sim_arguments) words += (words.empty() ? "" : " ") + w;
    if (!words.empty())
        text += "icrw ui: every word after --sim goes to the simulator (here: " + words + "); icrw-sim --help lists its options\n";
    const std::vector<std::string> misplaced = misplaced_options(o);
    std::string moved;
    for (const std::string& m : misplaced) moved += (moved.empty() ? "" : " ") + m;
    if (!moved.empty())
        text += "icrw ui: " + moved + (misplaced.size() == 1 ? " is an option" : " are options") +
                " of icrw ui: put it before --sim, as in icrw ui " + moved + " --sim\n";
    std::fputs(text.c_str(), stderr);
    return misplaced.empty() ? kExitStart : icrw::tool::kExitUsage;
}

int run_workbench(UiOptions o) {
    // Signals go to the waiting main thread alone; every thread started
    // from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A closed terminal (or an ssh session that ends) is an end like the
    // others: the private folder with its card image and job trace goes too.
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<WorkDir> work;
    std::unique_ptr<SimProcess> sim;
    try {
        work.emplace();
        if (o.sim) {
            std::vector<std::string> args;
            if (!has_option(o.sim_arguments, "--card"))
                args = {"--card", (work->path() / "card.img").string()};
            args.insert(args.end(), o.sim_arguments.begin(), o.sim_arguments.end());
            try {
                sim = std::make_unique<SimProcess>(sim_program_path(), args);
            } catch (const std::exception& e) {
                return sim_start_failure(o, e.what());
            }
            o.device = sim->device();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "icrw ui: %s\n", e.what());
        return kExitStart;
    }

    TraceLog log;
    ReaderWorker worker(log, (work->path() / "job.trace").string());
    ReaderJobs jobs(LinkSettings{o.port, o.device, o.baud}, sim.get());
    if (o.keys) jobs.set_keys(*o.keys);
    try {
        connect_reader(worker, jobs);
    } catch (const icrw::tool::CommandFailure& f) {
        // The page shows the failure and offers to connect again.
        std::fputs(icrw::tool::problem_text(f.problem).c_str(), stderr);
    }

    worker.watch_cards();
    WorkbenchServer server(worker, jobs, log, work->path());
    if (server.bind(o.http_port) < 0) {
        std::fprintf(stderr, "icrw ui: cannot listen on 127.0.0.1:%d\n", o.http_port);
        return kExitStart;
    }
    std::printf("%s\n", server.address().c_str());
    std::fflush(stdout);
    if (!o.no_browser && has_display()) open_browser(server.address(), work->path());

    std::thread serving([&server] { server.serve(); });
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    serving.join();
    try {
        worker.run("close reader", [&jobs] { return jobs.disconnect(); });
    } catch (const std::exception&) {
        // Closing a reader that is gone changes nothing at the end.
    }
    worker.stop();
    if (sim) sim->stop();
    return kExitOk;
}

}  // namespace

void ui_take_sim_arguments(std::vector<std::string>& args) {
    bool after_ui = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "ui") after_ui = true;
        if (after_ui && args[i] == "--sim") {
            taken_sim_arguments().assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            args.resize(i + 1);
            return;
        }
    }
}

void register_ui_command(icrw::tool::Registry& registry) {
    // The workbench runs alone, never as a line of a session.
    if (registry.mode != icrw::tool::Mode::run) return;
    auto options = std::make_shared<UiOptions>();
    icrw::tool::Command& ui = registry.add("ui", "serve the workbench page for the reader (and icrw-sim)");
    ui.option("--http-port", options->http_port, "port of the page on 127.0.0.1 (default: any free)")
        .check(icrw::tool::whole_number(0, kLastHttpPort));
    ui.flag("--no-browser", options->no_browser, "do not open the page in a browser");
    ui.flag("--sim", options->sim, "start icrw-sim and use it; the words after --sim are its options");
    auto key_options = std::make_shared<icrw::tool::KeyOptions>();
    // The page chooses key A or B for each request: no --key-b.
    icrw::tool::add_key_options(ui, *key_options, "every sector, which the page offers beside a typed key", false);
    const icrw::tool::GlobalOptions& global = registry.options;
    // The options of ui itself, which the simulator has not (the global
    // --device and --baud it has too).
    for (const icrw::tool::Argument& argument : ui.arguments)
        if (argument.name.rfind("--", 0) == 0) options->own_options.push_back(argument.name);
    registry.on(ui, "ui", [options, key_options, &global](icrw::tool::Connection&) {
        UiOptions o = *options;
        // A key file that does not parse stops here, before anything starts.
        const icrw::tool::Keys keys = icrw::tool::Keys::resolve(*key_options, true);
        if (keys.any()) o.keys = keys;
        o.port = global.link.port;
        o.device = global.link.device;
        o.baud = global.link.baud;
        o.sim_arguments = taken_sim_arguments();
        icrw::tool::Report r;
        r.exit_code = run_workbench(std::move(o));
        r.printed = true;
        return r;
    });
}

}  // namespace icrw::ui
