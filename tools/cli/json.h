// A JSON object built field by field, for --json output.
//
// Fields keep their insertion order so that output reads like the text
// form. Strings are UTF-8; control characters and non-ASCII bytes that do
// not form UTF-8 are escaped, so the output is always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace icrw::tool {

std::string json_quote(const std::string& text);

class JsonObject {
public:
    JsonObject& add(const std::string& key, const std::string& value);
    JsonObject& add(const std::string& key, const char* value);
    JsonObject& add(const std::string& key, int64_t value);
    JsonObject& add(const std::string& key, int32_t value) { return add(key, int64_t{value}); }
    JsonObject& add(const std::string& key, bool value);
    JsonObject& add(const std::string& key, const JsonObject& value);
    JsonObject& add(const std::string& key, const std::vector<JsonObject>& values);
    JsonObject& add(const std::string& key, const std::vector<std::string>& values);
    // Puts a field first (for "command" and "ok").
    JsonObject& prepend(const std::string& key, const std::string& raw_json);
    bool empty() const { return fields_.empty(); }
    std::string text() const;

private:
    JsonObject& add_raw(const std::string& key, std::string raw_json);
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace icrw::tool
