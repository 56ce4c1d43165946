// The checks that keep other web sites and other users' pages away from
// the reader.
//
// The workbench listens on 127.0.0.1 only, but any page in the user's
// browser can send requests there, and a DNS-rebinding page can even make
// them look same-origin. So every request must (1) name this server in its
// Host header, (2) carry no Origin other than this server's own, and (3)
// carry the random token made at start, in the cookie set when the printed
// address was opened or in the X-Icrw-Token header. Value operations in
// addition take two steps: the first returns a one-time id, only the second,
// quoting it, moves money.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace icrw::ui {

inline constexpr const char* kTokenCookie = "icrw_token";
inline constexpr const char* kTokenHeader = "X-Icrw-Token";

// `bytes` random bytes from the system's generator, as lower-case hex.
std::string random_hex(std::size_t bytes);

// Host header of a request to this server: 127.0.0.1:port or localhost:port.
bool host_allowed(const std::string& host, int port);

// Origin header: absent (empty), or this server's own origin.
bool origin_allowed(const std::string& origin, int port);

// The value of cookie `name` in a Cookie header, empty when absent.
std::string cookie_value(const std::string& cookie_header, const std::string& name);

// Compares in time independent of where the texts differ.
bool token_equal(const std::string& given, const std::string& token);

// Writes, at `path` (a new file, owner-only, never through a symlink), a
// page that forwards the browser to `address`, and returns the path, or an
// empty text when the file cannot be made. The opener is given the file
// instead of the address: the address carries the token, and a program's
// command line is readable by every local user.
std::string write_launcher_page(const std::string& path, const std::string& address);

// Pending value operations: prepare() stores one under a fresh id, take()
// hands it out once, within `lifetime`, and forgets it.
template <typename Operation>
class ConfirmationBook {
public:
    using Clock = std::chrono::steady_clock;
    explicit ConfirmationBook(Clock::duration lifetime) : lifetime_(lifetime) {}

    std::string prepare(Operation op) {
        const std::lock_guard lock(mutex_);
        forget_expired();
        std::string id = random_hex(16);
        pending_.emplace(id, Entry{std::move(op), Clock::now() + lifetime_});
        return id;
    }

    std::optional<Operation> take(const std::string& id) {
        const std::lock_guard lock(mutex_);
        forget_expired();
        const auto it = pending_.find(id);
        if (it == pending_.end()) return std::nullopt;
        Operation op = std::move(it->second.op);
        pending_.erase(it);
        return op;
    }

private:
    struct Entry {
        Operation op;
        Clock::time_point expires;
    };
    void forget_expired() {
        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();)
            it = it->second.expires <= now ? pending_.erase(it) : std::next(it);
    }
    Clock::duration lifetime_;
    std::mutex mutex_;
    std::map<std::string, Entry> pending_;
};

}  // namespace icrw::ui
