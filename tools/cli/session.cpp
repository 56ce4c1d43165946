// Opening and closing the reader for one run of the tool.
#include "session.h"

#include <array>

#include "icrw/icrw.h"
#include "text_encoding.h"
#if !defined(_WIN32)
#include "icrw/icrw_posix.h"
#endif

namespace icrw::tool {

namespace {

// getwyicerror writes at most 21 bytes; the rest is headroom.
constexpr std::size_t kMessageSize = 64;
constexpr std::size_t kTimeTextSize = 16;
constexpr int32_t kFirstParamError = 10003;
constexpr int32_t kLastParamError = 10007;

}  // namespace

LibraryMessage library_message() {
    std::array<char, kMessageSize> gbk{};
    const int32_t number = getwyicerror(gbk.data());
    return {number, gbk_to(gbk.data(), "UTF-8")};
}

int exit_code_for(int32_t result, int32_t error_number) {
    if (result == 0) return kExitOk;
    if (result < 0) return kExitLink;
    if (error_number >= kFirstParamError && error_number <= kLastParamError) return kExitUsage;
    return kExitFailure;
}

void check(int32_t result, const char* call) {
    if (result == 0) return;
    const LibraryMessage m = library_message();
    throw CommandFailure(exit_code_for(result, m.error_number), m.error_number, m.text_utf8, call);
}

void usage_failure(const std::string& message) {
    throw CommandFailure(kExitUsage, 0, message, "");
}

ReaderSession::ReaderSession(const LinkOptions& options) {
#if !defined(_WIN32)
    if (!options.device.empty() && icrw_map_port(options.port, options.device.c_str()) != 0)
        usage_failure("cannot map port " + std::to_string(options.port) + " to " + options.device);
#endif
    if (options.baud != 0) {
        // With no port open, changebaudrate only sets the speed that the
        // next open_reader tries first; its link failure is expected, and
        // it comes before the trace starts so as not to show in it.
        changebaudrate(options.baud);
    }
    if (!options.trace.empty()) {
        // The library's own message for a trace file that does not open is
        // the last command's fallback text, which says nothing here.
        if (enterdebug(options.trace.c_str(), 1) != 0)
            usage_failure("cannot write the trace file " + options.trace);
        tracing_ = true;
    }
    std::array<char, kTimeTextSize> clock{};
    get_time(clock.data());
    const int32_t result = open_reader(options.port, clock.data());
    if (result != 0) {
        // The message first: closing the reader replaces the last status. A
        // reader that answered with a failure status leaves the port open.
        const LibraryMessage m = library_message();
        if (result > 0) close_reader();
        end_trace();
        throw CommandFailure(exit_code_for(result, m.error_number), m.error_number, m.text_utf8,
                             "open_reader");
    }
    open_ = true;
}

ReaderSession::~ReaderSession() {
    if (open_) close_reader();
    end_trace();
}

void ReaderSession::close() {
    if (!open_) return;
    open_ = false;
    const int32_t result = close_reader();
    if (result != 0) {
        const LibraryMessage m = library_message();
        end_trace();
        throw CommandFailure(exit_code_for(result, m.error_number), m.error_number, m.text_utf8,
                             "close_reader");
    }
    end_trace();
}

void ReaderSession::end_trace() {
    if (!tracing_) return;
    tracing_ = false;
    enterdebug("", 0);
}

}  // namespace icrw::tool
