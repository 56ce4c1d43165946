// `icrw serve` (see serve_command.h): the pieces started in order (journal,
// events, readers, MQTT, API) and stopped in the reverse order.
#include "serve/serve_command.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "common/report.h"
#include "serve/api.h"
#include "serve/config.h"
#include "serve/events.h"
#include "serve/journal.h"
#include "serve/mqtt.h"
#include "serve/reader.h"

namespace icrw::serve {

namespace {

// Runs the agent in the foreground: the main thread builds the pieces, gives the HTTP API a thread
// of its own and sleeps until SIGINT or SIGTERM. The MQTT publisher and the readers hold
// references to one event hub and one journal, so both are declared first and destroyed last. The
// subcommand hands the configuration's path to run_agent and reports its exit code.
constexpr int kExitStart = 1;

int run_agent(const std::string& config_path) {
    // Signals go to the waiting main thread alone; every thread started
    // from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // sigwait needs both signals blocked: otherwise their default action would end the process
    // before the stop sequence.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const Config config = load_config(config_path);
    std::optional<Journal> journal;
    try {
        journal.emplace(config.journal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "icrw serve: %s\n", e.what());
        return kExitStart;
    }
    EventHub events;
    std::unique_ptr<MqttPublisher> mqtt;
    if (config.mqtt) {
        try {
            mqtt = std::make_unique<MqttPublisher>(*config.mqtt, config.station, events, *journal);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "icrw serve: %s\n", e.what());
            return kExitStart;
        }
        // Started ahead of the readers: a Reader's constructor launches its thread, which can
        // publish events at once.
        mqtt->start();
    }
    std::vector<std::unique_ptr<Reader>> readers;
    for (const ReaderConfig& r : config.readers) readers.push_back(std::make_unique<Reader>(r, events, *journal));
    Credentials credentials(config_path, config);
    ApiServer api(config, credentials, readers, *journal, events);
    const int port = api.bind();
    if (port < 0) {
        std::fprintf(stderr, "icrw serve: cannot listen on %s:%d\n", config.address.c_str(), config.port);
        // Stopping is left to the destructors here: ~Reader joins its thread while the hub and the
        // journal still exist.
        return kExitStart;
    }
    std::printf("http://%s:%d/\n", config.address.c_str(), port);
    // Piped output is buffered, and a parent process waiting for the address would not see it.
    std::fflush(stdout);
    std::thread serving([&api] { api.serve(); });
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // Must precede the join, which waits for serve() to return.
    api.stop();
    serving.join();
    for (auto& r : readers) r->stop();
    // Last, because a reader can publish events until its thread is joined.
    if (mqtt) mqtt->stop();
    return icrw::tool::kExitOk;
}

}  // namespace

void register_serve_command(icrw::tool::Registry& registry) {
    if (registry.mode != icrw::tool::Mode::run) return;
    // Shared with the handler, so the string bound to --config outlives this function.
    auto config = std::make_shared<std::string>();
    icrw::tool::Command& serve =
        registry.add("serve", "serve the station's readers to applications (HTTP) and a fleet (MQTT)");
    serve.option("--config", *config, "the agent's configuration file (owner-only JSON)").required();
    registry.on(serve, "serve", [config](icrw::tool::Connection&) {
        icrw::tool::Report r;
        r.exit_code = run_agent(*config);
        r.printed = true;
        return r;
    });
}

}  // namespace icrw::serve
