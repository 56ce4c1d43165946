// The station's messages to the fleet's MQTT broker (see mqtt.h). In this
// file: the client's setup (will, credentials, TLS), the callbacks that
// run on libmosquitto's thread, the event follower, the journal's replay.
#include "serve/mqtt.h"

#include <mosquitto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "serve/reader.h"

namespace icrw::serve {

namespace {

using nlohmann::json;
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
constexpr int kQos = 1;
constexpr auto kFollowWait = std::chrono::milliseconds(500);
constexpr unsigned kReconnectMin = 1;
constexpr unsigned kReconnectMax = 10;

// libmosquitto keeps one init for the process.
struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

// Two lower-case digits for each byte, high half first: 0xA7 gives "a7". The 32 bytes of SHA-256
// make 64 characters.
std::string sha256_hex(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("mqtt: SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

MqttPublisher::MqttPublisher(const MqttConfig& config, const std::string& station, EventHub& events,
                             Journal& journal)
    : config_(config), station_(station), events_(events), journal_(journal) {
    // A function-local static is built once, by the first publisher, and cleaned up at process
    // exit, so further publishers share the one initialisation.
    static LibraryInit init;
    const std::string id = "icrw-serve-" + station_;
    // The client id must be unique at the broker, which drops an older connection when the same id
    // connects again, so two stations must not share a name. The object is passed along because
    // the C callbacks get it back as self.
    client_ = mosquitto_new(id.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("mqtt: cannot make a client");
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
        static_cast<MqttPublisher*>(self)->on_connect(code);
    });
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
        static_cast<MqttPublisher*>(self)->on_publish(mid);
    });
    // The will goes to the broker within the connection request, so it has to be set before
    // start(). The broker publishes it, retained, when the connection is lost without a proper
    // disconnect.
    const std::string will = topic("status");
    mosquitto_will_set(client_, will.c_str(), static_cast<int>(std::char_traits<char>::length(kOffline)), kOffline,
                       kQos, true);
    if (!config_.username.empty())
        mosquitto_username_pw_set(client_, config_.username.c_str(),
                                  config_.password.empty() ? nullptr : config_.password.c_str());
    if (!config_.ca_file.empty() && mosquitto_tls_set(client_, config_.ca_file.c_str(), nullptr, nullptr, nullptr,
                                                      nullptr) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("mqtt: the CA file " + config_.ca_file + " does not load");
    // The wait between attempts grows from 1 second to at most 10.
    mosquitto_reconnect_delay_set(client_, kReconnectMin, kReconnectMax, true);
}

MqttPublisher::~MqttPublisher() {
    stop();
    mosquitto_destroy(client_);
}

std::string MqttPublisher::topic(const std::string& tail) const {
    return config_.topic_prefix + "/" + station_ + "/" + tail;
}

std::string MqttPublisher::fleet_serial(const std::string& serial) const {
    // The salt goes in front of the serial, so stations with the same salt publish the same hash
    // for a card. An empty salt leaves the serial readable.
    return config_.serial_salt.empty() ? serial : sha256_hex(config_.serial_salt + serial);
}

void MqttPublisher::start() {
    // A broker that is away now is tried again by the loop thread.
    const int r = mosquitto_connect_async(client_, config_.host.c_str(), config_.port, config_.keepalive);
    if (r != MOSQ_ERR_SUCCESS)
        std::fprintf(stderr, "icrw serve: the broker %s:%d is not reachable yet: %s\n", config_.host.c_str(),
                     config_.port, mosquitto_strerror(r));
    mosquitto_loop_start(client_);
    // Started last. Until a connection is up, its QoS 1 messages wait in libmosquitto's queue.
    follower_ = std::thread([this] { follow_events(); });
}

void MqttPublisher::stop() {
    // The destructor calls stop() again, and the exchange lets only the first call through. It
    // also ends the follower's loop, which notices within about one kFollowWait.
    if (stopping_.exchange(true)) return;
    if (follower_.joinable()) follower_.join();
    int mid = 0;
    // A proper disconnect makes the broker discard the will, so the offline status has to be
    // published here, before disconnecting.
    publish(topic("status"), kOffline, kQos, true, &mid);
    mosquitto_disconnect(client_);
    // False waits for the network thread to end by itself, which the disconnect above brings
    // about. Without that disconnect this call would block.
    mosquitto_loop_stop(client_, false);
}

void MqttPublisher::publish(const std::string& t, const std::string& payload, int qos, bool retain, int* mid) {
    const int r = mosquitto_publish(client_, mid, t.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                    retain);
    // Without a connection a QoS 1 message stays in libmosquitto's queue
    // and goes out on reconnection; anything else is a fault worth a line.
    if (r != MOSQ_ERR_SUCCESS && r != MOSQ_ERR_NO_CONN)
        std::fprintf(stderr, "icrw serve: publishing to %s failed: %s\n", t.c_str(), mosquitto_strerror(r));
}

void MqttPublisher::on_connect(int code) {
    if (code != 0) {
        std::fprintf(stderr, "icrw serve: the broker refused the connection: %s\n", mosquitto_connack_string(code));
        return;
    }
    int mid = 0;
    // Runs at every connection, reconnections included. The retained "online" replaces the
    // "offline" that the will left on the same topic.
    publish(topic("status"), kOnline, kQos, true, &mid);
    std::map<std::string, std::string> readers;
    {
        const std::lock_guard lock(mutex_);
        // Copied so that the lock is free again before publishing. republish_journal below reaches
        // publish_operation, which takes the same mutex, and a std::mutex must not be locked twice
        // by one thread.
        readers = reader_status_;
    }
    for (const auto& [reader, payload] : readers) publish(topic("readers/" + reader + "/status"), payload, kQos, true, &mid);
    republish_journal();
}

void MqttPublisher::on_publish(int mid) {
    std::pair<int64_t, std::string> op;
    {
        const std::lock_guard lock(mutex_);
        const auto it = in_flight_.find(mid);
        // Status and tap messages are acknowledged here too, but only operations are entered in
        // the map, so other ids are ignored.
        if (it == in_flight_.end()) return;
        op = it->second;
        in_flight_.erase(it);
    }
    // Called after mutex_ is released, so the journal's disk write does not hold up the threads
    // that need the map. The state sent goes along so that a later outcome is not marked by
    // mistake.
    journal_.mark_published(op.first, op.second);
}

void MqttPublisher::publish_operation(const Operation& op) {
    json j = json::parse(operation_event_json(op));
    // Replaces the plain serial of the event before anything leaves the station.
    j["serial"] = fleet_serial(op.serial);
    j["station"] = station_;
    // The message id is known only once published, and the PUBACK can
    // come before the map is updated: hold the lock over both.
    const std::lock_guard lock(mutex_);
    int mid = 0;
    publish(topic("operations"), j.dump(), kQos, false, &mid);
    // An id still at 0 means that the library assigned none. The row then stays unpublished, and
    // the next connection tries it again.
    if (mid != 0) in_flight_[mid] = {op.id, op.state};
}

void MqttPublisher::republish_journal() {
    // A row whose acknowledgement is still on its way is sent again, so an operation can reach the
    // broker more than once.
    for (const Operation& op : journal_.unpublished()) publish_operation(op);
}

void MqttPublisher::follow_events() {
    // Sequences begin at 1, so starting from 0 also picks up events that were published before
    // this thread ran and are still in the ring.
    uint64_t position = 0;
    while (!stopping_ && !events_.closed()) {
        for (const Event& e : events_.after(position, kFollowWait)) {
            position = e.sequence;
            json j = json::parse(e.json);
            if (e.type == "operation") {
                // The event supplies only the id. The row is read afresh from the journal, so the
                // state that is sent, and later acknowledged, is the stored one. An id without a
                // row is skipped.
                if (const std::optional<Operation> op = journal_.get(j.at("id").get<int64_t>())) publish_operation(*op);
                continue;
            }
            int mid = 0;
            const std::string reader = j.at("reader").get<std::string>();
            if (e.type == "reader") {
                const std::string payload = j.dump();
                {
                    const std::lock_guard lock(mutex_);
                    // Kept because on_connect publishes the latest status of each reader again. It
                    // is stored before publishing, so a connection made in between already finds
                    // the new one.
                    reader_status_[reader] = payload;
                }
                publish(topic("readers/" + reader + "/status"), payload, kQos, true, &mid);
            } else if (e.type == "card") {
                j["serial"] = fleet_serial(j.at("serial").get<std::string>());
                j["station"] = station_;
                // Not retained, unlike the status: a tap is a moment, and a later subscriber
                // should not receive an old one as if it were new.
                publish(topic("readers/" + reader + "/taps"), j.dump(), kQos, false, &mid);
            }
        }
    }
}

}  // namespace icrw::serve
