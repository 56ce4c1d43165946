// Opening and closing the reader and the card for icrw.
#include "common/connection.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "common/platform.h"
#include "common/progress.h"
#include "common/text_encoding.h"

namespace icrw::tool {

namespace {

// getwyicerror writes at most ICRW_SIZE_GETWYICERROR_MESSAGE bytes; the
// rest is headroom.
constexpr std::size_t kMessageSize = 64;
constexpr std::size_t kTimeTextSize = ICRW_SIZE_GET_TIME_OUT;
constexpr std::size_t kSerialTextSize = ICRW_SIZE_OPENCARD_H_OUT;
constexpr std::size_t kOsTextSize = 256;
constexpr int32_t kFirstParamError = ICRW_E_ARGUMENT1;
constexpr int32_t kLastParamError = ICRW_E_ARGUMENT5;
// The library's wait runs in slices of this length, so that the caller's
// progress line moves while it waits.
constexpr int32_t kWaitSliceMs = 1000;

}  // namespace

int exit_code_for(int32_t result, int32_t error_number) {
    if (result == 0) return kExitOk;
    if (result < 0) return kExitLink;
    if (error_number >= kFirstParamError && error_number <= kLastParamError) return kExitUsage;
    return kExitFailure;
}

Problem library_problem(int32_t result, const char* call) {
    std::array<char, kMessageSize> gbk{};
    Problem p;
    p.call = call;
    p.error_number = getwyicerror(gbk.data());
    p.message = gbk_to(gbk.data(), "UTF-8");
    std::array<char, ICRW_EXPLANATION_SIZE> english{};
    if (icrw_last_explanation(english.data(), static_cast<int32_t>(english.size())) >= 0) p.english = english.data();
    p.exit_code = exit_code_for(result, p.error_number);
    p.reader_status = icrw_last_reader_status();
    std::array<char, kOsTextSize> os_text{};
    std::array<char, kOsTextSize> device{};
    p.os_error = icrw_last_os_error(os_text.data(), static_cast<int32_t>(os_text.size()), device.data(),
                                    static_cast<int32_t>(device.size()));
    if (p.os_error != 0) {
        const std::string words = os_error_words(p.os_error);
        p.os_text = words.empty() ? std::string(os_text.data()) : words;
        p.device = device.data();
        p.hint = open_hint(p.os_error, p.device);
    }
    return p;
}

void check(int32_t result, const char* call) {
    if (result != 0) throw CommandFailure(library_problem(result, call));
}

Connection::~Connection() {
    if (reader_open_) close_reader();
    end_trace();
}

void Connection::start_trace() {
    if (options_.trace.empty() || tracing_) return;
    // The library's own message for a trace file that does not open is the
    // last command's fallback text, which says nothing here; the system's
    // reason does (another user's file, a link, a missing folder).
    if (enterdebug(options_.trace.c_str(), 1) != 0) {
        // The system's own words: the tool's words for port errors name devices.
        std::array<char, kOsTextSize> why{};
        icrw_last_os_error(why.data(), static_cast<int32_t>(why.size()), nullptr, 0);
        const std::string reason = why[0] != '\0' ? std::string(": ") + why.data() : "";
        usage_failure("cannot write the trace file " + options_.trace + reason);
    }
    tracing_ = true;
}

void Connection::end_trace() {
    if (!tracing_) return;
    tracing_ = false;
    enterdebug("", 0);
}

void Connection::open_reader() {
    if (reader_open_) return;
    if (!options_.device.empty() && icrw_map_port(options_.port, options_.device.c_str()) != 0) {
        // A malformed URL leaves what is wrong in it as the OS error.
        std::array<char, kOsTextSize> why{};
        const bool said = icrw_last_os_error(why.data(), static_cast<int32_t>(why.size()), nullptr, 0) != 0;
        usage_failure("cannot use " + options_.device + " as port " + std::to_string(options_.port) +
                      (said ? std::string(": ") + why.data() : std::string()));
    }
    if (options_.baud != 0) {
        // With no port open, changebaudrate only sets the speed that the
        // next open_reader tries first; its link failure is expected, and
        // it comes before the trace starts so as not to show in it.
        changebaudrate(options_.baud);
    }
    start_trace();
    std::array<char, kTimeTextSize> clock{};
    get_time(clock.data());
    // The library tries one speed after another: a reader at 9600 baud,
    // or none at all, takes seconds to find.
    Progress progress(options_.progress);
    progress.update("opening the reader on " + (options_.device.empty() ? "port " + std::to_string(options_.port)
                                                                         : options_.device));
    const int32_t result = ::open_reader(options_.port, clock.data());
    progress.done();
    if (result != 0) {
        // The problem first: closing the reader replaces the last status.
        // A reader that answered with a failure status leaves the port open.
        Problem p = library_problem(result, "open_reader");
        if (result > 0) close_reader();
        end_trace();
        throw CommandFailure(p);
    }
    reader_open_ = true;
    card_open_ = false;
}

std::string Connection::card() {
    if (card_open_) return serial_;
    return reopen_card();
}

std::string Connection::reopen_card() {
    open_reader();
    std::array<char, kSerialTextSize> serial{};
    card_open_ = false;
    check(opencard_h(serial.data()), "opencard_h");
    serial_ = serial.data();
    card_open_ = true;
    return serial_;
}

std::optional<std::string> Connection::wait_for_card(int32_t seconds, const std::function<void()>& tick) {
    open_reader();
    card_open_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int32_t slice = static_cast<int32_t>(std::clamp<int64_t>(left.count(), 0, kWaitSliceMs));
        std::array<char, kSerialTextSize> serial{};
        const int32_t result = icrw_wait_card(slice, serial.data());
        if (result == 0) {
            serial_ = serial.data();
            card_open_ = true;
            return serial_;
        }
        // A failure of the reader or the line is not "no card yet".
        if (result != ICRW_WAIT_TIMEOUT) check(result, "icrw_wait_card");
        if (slice == 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        tick();
    }
}

std::optional<Problem> Connection::close() {
    card_open_ = false;
    std::optional<Problem> failure;
    if (reader_open_) {
        reader_open_ = false;
        if (const int32_t result = close_reader(); result != 0) failure = library_problem(result, "close_reader");
    }
    end_trace();
    return failure;
}

std::string Connection::reconnect() {
    // The port stays open after a failed command; its close may fail too,
    // and says nothing new.
    if (reader_open_) close_reader();
    reader_open_ = false;
    card_open_ = false;
    return card();
}

}  // namespace icrw::tool
