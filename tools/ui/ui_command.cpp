// Running the workbench: the simulator (with --sim), the reader worker, the
// server, and an orderly end on SIGINT or SIGTERM.
#include "ui_command.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "reader_jobs.h"
#include "reader_worker.h"
#include "server.h"
#include "sim_process.h"
#include "trace_log.h"

namespace icrw::ui {

namespace {

// Exit codes, as the tool's: 0 success, 2 usage, 3 link (here: the
// simulator or the server could not start).
constexpr int kExitOk = 0;
constexpr int kExitStart = 3;

struct UiOptions {
    int32_t port = 1;
    std::string device;
    int32_t baud = 0;
    int http_port = 0;
    bool no_browser = false;
    bool sim = false;
    std::vector<std::string> sim_arguments;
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

void open_browser(const std::string& address) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A grandchild runs the opener, so no child is left to reap.
        if (::fork() == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            ::execlp("xdg-open", "xdg-open", address.c_str(), static_cast<char*>(nullptr));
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

int run_workbench(UiOptions o) {
    // Signals go to the waiting main thread alone; every thread started
    // from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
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
            sim = std::make_unique<SimProcess>(sim_program_path(), args);
            o.device = sim->device();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "icrw ui: %s\n", e.what());
        return kExitStart;
    }

    TraceLog log;
    ReaderWorker worker(log, (work->path() / "job.trace").string());
    ReaderJobs jobs(LinkSettings{o.port, o.device, o.baud}, sim.get());
    try {
        connect_reader(worker, jobs);
    } catch (const LibraryFailure& f) {
        // The page shows the failure and offers to connect again.
        std::fprintf(stderr, "icrw ui: open_reader: %s (error %d)\n", f.message.c_str(), f.error_number);
    } catch (const BadRequest& e) {
        std::fprintf(stderr, "icrw ui: %s\n", e.what());
    }

    WorkbenchServer server(worker, jobs, log, work->path());
    if (server.bind(o.http_port) < 0) {
        std::fprintf(stderr, "icrw ui: cannot listen on 127.0.0.1:%d\n", o.http_port);
        return kExitStart;
    }
    std::printf("%s\n", server.address().c_str());
    std::fflush(stdout);
    if (!o.no_browser && has_display()) open_browser(server.address());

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

int ui_take_sim_arguments(int argc, char** argv) {
    int ui_at = -1;
    for (int i = 1; i < argc; ++i) {
        if (ui_at < 0 && std::strcmp(argv[i], "ui") == 0) ui_at = i;
        if (ui_at >= 0 && std::strcmp(argv[i], "--sim") == 0) {
            taken_sim_arguments().assign(argv + i + 1, argv + argc);
            return i + 1;
        }
    }
    return argc;
}

void ui_register(CLI::App& app, const int32_t& port, const std::string& device, const int32_t& baud,
                 std::function<int()>& action) {
    auto options = std::make_shared<UiOptions>();
    CLI::App* ui = app.add_subcommand("ui", "serve the workbench page for the reader (and icrw-sim)");
    ui->add_option("--http-port", options->http_port, "port of the page on 127.0.0.1 (default: any free)")
        ->check(CLI::Range(0, 65535));
    ui->add_flag("--no-browser", options->no_browser, "do not open the page in a browser");
    ui->add_flag("--sim", options->sim, "start icrw-sim and use it; the words after --sim are its options");
    ui->callback([options, &port, &device, &baud, &action] {
        action = [options, &port, &device, &baud] {
            UiOptions o = *options;
            o.port = port;
            o.device = device;
            o.baud = baud;
            o.sim_arguments = taken_sim_arguments();
            return run_workbench(std::move(o));
        };
    });
}

}  // namespace icrw::ui
