// What a command of icrw hands back.
//
// A command returns a Report: its result as JSON fields (for --json) and
// as text for a person, an exit code, and at most one warning about
// something that went wrong after the result was certain (a failed close).
// A failure before there is a result travels as a CommandFailure
// (failure.h).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/failure.h"

namespace icrw::tool {

using Json = nlohmann::ordered_json;

struct Report {
    Json json = Json::object();   // the result's fields; main adds "command" and "ok"
    std::string text;             // the same for a person, UTF-8, ending in a newline
    int exit_code = kExitOk;
    std::optional<Problem> warning;
    bool printed = false;         // the command printed its JSON result itself (a stream of records)
};

// The fields of a problem, for a JSON failure or warning.
Json problem_json(const Problem& p);

// JSON text on one line; bytes that are not UTF-8 become U+FFFD, so the
// output is always valid JSON whatever the card or the library gave.
std::string json_text(const Json& j);

}  // namespace icrw::tool
