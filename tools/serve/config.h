// The station agent's configuration: one JSON file, owner-only (it holds
// the applications' tokens and names the key files).
//
//     {
//       "station": "canteen-1",
//       "listen": {"address": "127.0.0.1", "port": 8750},
//       "hosts": ["canteen-1.local:8750"],
//       "origins": ["https://pos.example.com"],
//       "applications": [{"name": "pos", "token": "…32 or more characters…"}],
//       "readers": [{"name": "till", "device": "/dev/ttyUSB0", "keys": "till.keys"}],
//       "journal": "journal.db",
//       "mqtt": {"host": "broker.example.com", "port": 8883, "username": "canteen-1",
//                "password_file": "mqtt.password", "ca_file": "ca.pem",
//                "topic_prefix": "icrw", "serial_salt_file": "fleet.salt"}
//     }
//
// Relative paths are taken from the configuration file's folder. Key
// files, the broker's password and the salt are read here, each from an
// owner-only file; nothing secret comes from a request. A token shorter
// than kMinTokenLength is refused: it could be guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/keys.h"

namespace icrw::serve {

inline constexpr std::size_t kMinTokenLength = 32;
inline constexpr int kDefaultApiPort = 8750;

struct Application {
    std::string name;
    std::string token;
};

struct ReaderConfig {
    std::string name;
    std::string device;  // as the library names a line: a path, rfc2217:// or tcp://
    int32_t baud = 0;
    std::optional<icrw::tool::KeyFile> keys;
};

struct MqttConfig {
    std::string host;
    int port = 1883;
    std::string username;
    std::string password;
    std::string ca_file;  // TLS when set
    std::string topic_prefix = "icrw";
    std::string serial_salt;  // a card's serial is published hashed when set
    int keepalive = 10;
};

struct Config {
    std::string station = "station";
    std::string address = "127.0.0.1";
    int port = kDefaultApiPort;
    std::vector<std::string> hosts;  // Host values beside address:port and localhost:port
    std::vector<std::string> origins;
    std::vector<Application> applications;
    std::vector<ReaderConfig> readers;
    std::string journal = "journal.db";
    std::optional<MqttConfig> mqtt;
};

// Reads and checks the file; throws a usage failure naming what is wrong.
Config load_config(const std::string& path);
// The same from a text, relative paths taken from `folder`.
Config parse_config(const std::string& text, const std::string& folder);

}  // namespace icrw::serve
