// Turning problems into JSON fields and lines of text.
#include "report.h"

#include <cstdio>

#include "explanations.h"

namespace icrw::tool {

void usage_failure(const std::string& message) {
    Problem p;
    p.exit_code = kExitUsage;
    p.message = message;
    throw CommandFailure(p);
}

// An error number of 0 means there is nothing to look up, and the message stands as it is.
std::string problem_message(const Problem& p) {
    return p.error_number != 0 ? explained(p.error_number, p.message) : p.message;
}

// Optional fields appear only when they hold something. The message stays as given and the
// explanation gets its own key, whereas problem_text prints the result of problem_message.
Json problem_json(const Problem& p) {
    Json j = Json::object();
    j["exit"] = p.exit_code;
    if (p.error_number != 0) j["error"] = p.error_number;
    j["message"] = p.message;
    if (p.error_number != 0)
        if (const std::string english = explain(p.error_number, p.message); !english.empty())
            j["explanation"] = english;
    if (!p.call.empty()) j["call"] = p.call;
    // Negative means no status was received; 0 is a real status and is reported.
    if (p.reader_status >= 0) j["status"] = p.reader_status;
    if (p.os_error != 0) j["os_error"] = {{"code", p.os_error}, {"text", p.os_text}, {"device", p.device}};
    if (!p.hint.empty()) j["hint"] = p.hint;
    return j;
}

std::string problem_text(const Problem& p, const std::string& prefix) {
    std::string line = "icrw: " + prefix;
    if (!p.call.empty()) line += p.call + ": ";
    line += problem_message(p);
    if (p.reader_status >= 0) {
        char status[16];
        // The mask keeps the status to two hex digits, so 10 prints as 0A.
        std::snprintf(status, sizeof status, "%02X", static_cast<unsigned>(p.reader_status & 0xFF));
        line += "; the reader answered status " + std::string(status);
    }
    std::string text = line + "\n";
    // With a system error the hint follows in parentheses on that error's line; without one it
    // gets a line of its own.
    if (p.os_error != 0) {
        text += (p.call == "open_reader" ? "icrw: cannot open " : "icrw: the port failed: ") + p.device +
                ": " + p.os_text;
        if (!p.hint.empty()) text += " (" + p.hint + ")";
        text += "\n";
    } else if (!p.hint.empty()) {
        text += "icrw: " + p.hint + "\n";
    }
    return text;
}

std::string json_text(const Json& j) {
    // An indent of -1 keeps everything on one line, and the replace handler turns invalid UTF-8
    // into U+FFFD where the default would throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace icrw::tool
