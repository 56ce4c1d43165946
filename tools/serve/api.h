// The application API of the station agent: HTTP and JSON on the gated
// server of tools/http, server-sent events for what happens at the readers.
//
// Every request passes three checks before any route sees it: its Host
// names this agent (a DNS-rebinding page names another), its Origin, when
// it has one, is on the configuration's allow-list (a page of any other
// site is refused, its preflight too), and it carries a bearer token of
// one of the configured applications. The tokens and origins are read
// again from the configuration file whenever it changes, so that editing
// the file revokes a token at once; a file that no longer reads refuses
// every request until it does. No response, event or log line carries a
// key: the keys stay in the readers' key files.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/config.h"
#include "serve/events.h"
#include "serve/journal.h"
#include "serve/reader.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace icrw::http {
class GatedServer;
}  // namespace icrw::http

namespace icrw::serve {

// Who may call: the applications and origins of the configuration file,
// read again when its modification time changes.
class Credentials {
public:
    Credentials(std::string config_path, const Config& config);
    // The application a token belongs to; empty when none (or when the
    // file no longer reads).
    std::string application_of(const std::string& token);
    bool origin_allowed(const std::string& origin);

private:
    void refresh();
    std::mutex mutex_;
    std::string path_;
    long long mtime_ = 0;
    bool readable_ = true;
    std::vector<Application> applications_;
    std::vector<std::string> origins_;
};

// Compares in a time that does not depend on where the texts differ.
bool same_secret(const std::string& given, const std::string& expected);

class ApiServer {
public:
    ApiServer(const Config& config, Credentials& credentials, std::vector<std::unique_ptr<Reader>>& readers,
              Journal& journal, EventHub& events);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds the configured address and port (0: any free one); the port,
    // or -1 when it cannot.
    int bind();
    void serve();
    void stop();

private:
    bool admitted(const httplib::Request& req, httplib::Response& res);
    bool host_allowed(const std::string& host) const;
    void routes();
    Reader* reader_of(const std::string& name);

    const Config& config_;
    Credentials& credentials_;
    std::vector<std::unique_ptr<Reader>>& readers_;
    Journal& journal_;
    EventHub& events_;
    std::unique_ptr<icrw::http::GatedServer> http_;
    int port_ = -1;
    std::atomic<int> streams_{0};
};

}  // namespace icrw::serve
