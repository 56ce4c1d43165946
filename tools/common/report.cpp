// Turning problems into JSON fields and lines of text.
#include "common/report.h"

namespace icrw::tool {

Json problem_json(const Problem& p) {
    Json j = Json::object();
    j["exit"] = p.exit_code;
    if (p.error_number != 0) j["error"] = p.error_number;
    j["message"] = p.message;
    if (p.error_number != 0 && !p.english.empty()) j["explanation"] = p.english;
    if (!p.call.empty()) j["call"] = p.call;
    if (p.reader_status >= 0) j["status"] = p.reader_status;
    if (p.os_error != 0) j["os_error"] = {{"code", p.os_error}, {"text", p.os_text}, {"device", p.device}};
    if (!p.hint.empty()) j["hint"] = p.hint;
    return j;
}

std::string json_text(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace icrw::tool
