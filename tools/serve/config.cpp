// Reading the station agent's configuration (see config.h).
#include "serve/config.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/failure.h"

namespace icrw::serve {

namespace {

using nlohmann::json;
constexpr std::size_t kConfigLimit = 256 * 1024;
constexpr std::size_t kSecretLimit = 64 * 1024;
constexpr int kMinKeepalive = 5;

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Strips line ends and spaces from the end only: "abc \r\n" becomes "abc". An editor's final
// newline would otherwise become part of the password or salt. Leading spaces are kept as part of
// the secret.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// With folder "/etc/agent", "till.keys" becomes "/etc/agent/till.keys" and "/srv/till.keys" stays
// as it is. An empty folder, which a configuration path without a directory gives, leaves the path
// relative to the working directory.
std::string path_in(const std::string& folder, const std::string& path) {
    const std::filesystem::path p(path);
    return p.is_absolute() || folder.empty() ? path : (std::filesystem::path(folder) / p).string();
}

// A one-line secret from an owner-only file.
std::string secret_of(const std::string& folder, const json& j, const char* field, const char* what) {
    const std::string path = path_in(folder, j.at(field).get<std::string>());
    return trimmed(text_of(icrw::tool::read_secret_file(path, what, kSecretLimit)));
}

// The fallback covers only an absent field. One that is present with another type, null included,
// makes get throw, and parse_config turns that into a usage failure.
std::string string_or(const json& j, const char* field, const std::string& fallback) {
    return j.contains(field) ? j.at(field).get<std::string>() : fallback;
}

std::vector<std::string> strings_of(const json& j, const char* field) {
    return j.contains(field) ? j.at(field).get<std::vector<std::string>>() : std::vector<std::string>{};
}

Application application_of(const json& j) {
    Application a{j.at("name").get<std::string>(), j.at("token").get<std::string>()};
    // size() counts bytes: 31 is refused, 32 passes. The message names the application and leaves
    // the token out.
    if (a.token.size() < kMinTokenLength)
        icrw::tool::usage_failure("the token of application " + a.name + " is shorter than " +
                                  std::to_string(kMinTokenLength) + " characters");
    return a;
}

ReaderConfig reader_of(const json& j, const std::string& folder) {
    ReaderConfig r;
    r.name = j.at("name").get<std::string>();
    r.device = j.at("device").get<std::string>();
    r.baud = j.value("baud", 0);
    if (j.contains("keys")) {
        const std::string path = path_in(folder, j.at("keys").get<std::string>());
        r.keys = icrw::tool::parse_key_file(text_of(icrw::tool::read_secret_file(path, "key file", kSecretLimit)),
                                            path);
    }
    // The name becomes one level of MQTT topics such as readers/till/status, and a '/' in it would
    // split that level in two.
    if (r.name.empty() || r.name.find('/') != std::string::npos)
        icrw::tool::usage_failure("a reader's name must be a non-empty word without '/'");
    return r;
}

MqttConfig mqtt_of(const json& j, const std::string& folder) {
    MqttConfig m;
    m.host = j.at("host").get<std::string>();
    // The struct's initial values serve as fallbacks for port, topic prefix and keepalive, so
    // those defaults are changed in config.h.
    m.port = j.value("port", m.port);
    m.username = string_or(j, "username", "");
    if (j.contains("password_file")) m.password = secret_of(folder, j, "password_file", "broker password file");
    if (j.contains("ca_file")) m.ca_file = path_in(folder, j.at("ca_file").get<std::string>());
    m.topic_prefix = string_or(j, "topic_prefix", m.topic_prefix);
    if (j.contains("serial_salt_file")) m.serial_salt = secret_of(folder, j, "serial_salt_file", "salt file");
    m.keepalive = j.value("keepalive", m.keepalive);
    // libmosquitto refuses a shorter one.
    if (m.keepalive < kMinKeepalive) icrw::tool::usage_failure("the broker's keepalive must be 5 seconds or more");
    return m;
}

}  // namespace

Config parse_config(const std::string& text, const std::string& folder) {
    try {
        const json j = json::parse(text);
        Config c;
        c.station = string_or(j, "station", c.station);
        if (j.contains("listen")) {
            // operator[] on a const json has no defined result for an absent key, so the contains
            // test must come first, here and for mqtt below.
            c.address = string_or(j["listen"], "address", c.address);
            c.port = j["listen"].value("port", c.port);
        }
        c.hosts = strings_of(j, "hosts");
        c.origins = strings_of(j, "origins");
        // Applications and readers are required fields, since at throws when one is absent, but an
        // empty array is accepted for either.
        for (const json& a : j.at("applications")) c.applications.push_back(application_of(a));
        for (const json& r : j.at("readers")) c.readers.push_back(reader_of(r, folder));
        // The default name goes through path_in too, so journal.db lies beside the configuration
        // file.
        c.journal = path_in(folder, string_or(j, "journal", c.journal));
        if (j.contains("mqtt")) c.mqtt = mqtt_of(j["mqtt"], folder);
        if (c.port < 0 || c.port > 65535) icrw::tool::usage_failure("the API's port is outside 0..65535");
        return c;
    } catch (const json::exception& e) {
        // Syntax errors, absent required fields and wrong types all arrive here as json
        // exceptions. No return follows, so usage_failure must not come back.
        icrw::tool::usage_failure(std::string("the configuration does not read: ") + e.what());
    }
}

Config load_config(const std::string& path) {
    const std::string text = text_of(icrw::tool::read_secret_file(path, "configuration", kConfigLimit));
    return parse_config(text, std::filesystem::path(path).parent_path().string());
}

}  // namespace icrw::serve
