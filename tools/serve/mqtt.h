// The station's messages to a fleet's MQTT broker, over libmosquitto.
//
// Topics, under the configured prefix (default "icrw") and the station:
//   PREFIX/STATION/status                 "online" / "offline", retained; "offline" is
//                                          also the last will, sent by the broker when
//                                          the agent dies
//   PREFIX/STATION/readers/READER/status  {"reader","status"}, retained
//   PREFIX/STATION/readers/READER/taps    {"reader","serial","present"}, QoS 1
//   PREFIX/STATION/operations             an operation of the journal, QoS 1
// A card's serial number is published as the hex SHA-256 of salt and
// serial when the configuration gives a per-fleet salt.
//
// Taps and outcomes are QoS 1: libmosquitto keeps them while the broker is
// away and sends them when it is back. What it keeps in memory dies with
// the agent, so an operation counts as published only when the broker has
// acknowledged it (PUBACK): the journal marks it then, and at every
// (re)connection the journal's unpublished operations are sent again. A
// subscriber may so see an operation twice; its id tells.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "serve/config.h"
#include "serve/events.h"
#include "serve/journal.h"

struct mosquitto;

namespace icrw::serve {

class MqttPublisher {
public:
    MqttPublisher(const MqttConfig& config, const std::string& station, EventHub& events, Journal& journal);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Connects (in the background: a broker that is away is tried again)
    // and starts following the events.
    void start();
    // Publishes "offline" and disconnects.
    void stop();

    // The serial number as the fleet sees it: hashed when a salt is set.
    std::string fleet_serial(const std::string& serial) const;

private:
    void follow_events();
    void on_connect(int code);
    void on_publish(int mid);
    void republish_journal();
    void publish_operation(const Operation& op);
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid);
    std::string topic(const std::string& tail) const;

    MqttConfig config_;
    std::string station_;
    EventHub& events_;
    Journal& journal_;
    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::map<int, std::pair<int64_t, std::string>> in_flight_;  // message id -> operation id, state
    std::map<std::string, std::string> reader_status_;          // reader -> last status payload
    std::atomic<bool> stopping_{false};
    std::thread follower_;
};

}  // namespace icrw::serve
