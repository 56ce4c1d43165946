// Usage failures and the lines of a problem for standard error.
#include "common/failure.h"

#include <cstdio>

namespace icrw::tool {

// The problem keeps error number 0 and no call, which marks it as the tool's own, so
// problem_message later prints the text alone.
void usage_failure(const std::string& message) {
    Problem p;
    p.exit_code = kExitUsage;
    p.message = message;
    throw CommandFailure(p);
}

std::string problem_message(const Problem& p) {
    if (p.error_number == 0) return p.message;
    return p.message + " (error " + std::to_string(p.error_number) + (p.english.empty() ? "" : ": " + p.english) +
           ")";
}

std::string problem_text(const Problem& p, const std::string& prefix) {
    std::string line = "icrw: " + prefix;
    if (!p.call.empty()) line += p.call + ": ";
    line += problem_message(p);
    // Status 0 is a real answer and prints as 00; only the negative default means that no status
    // byte came.
    if (p.reader_status >= 0) {
        char status[16];
        std::snprintf(status, sizeof status, "%02X", static_cast<unsigned>(p.reader_status & 0xFF));
        line += "; the reader answered status " + std::string(status);
    }
    std::string text = line + "\n";
    // A system error gets a second line that carries the hint in brackets; without one, a hint
    // takes that line for itself, so it appears once.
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

}  // namespace icrw::tool
