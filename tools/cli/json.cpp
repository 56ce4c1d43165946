// JSON text for the tool's --json output.
#include "json.h"

#include <cstdio>

namespace icrw::tool {

namespace {

// Length of the UTF-8 sequence that starts at s[i], or 0 when it is not one.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the string counts as none, which also keeps s[i + k] below
    // inside the string.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would pass the c < 0x20 test as control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            out += escape;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = utf8_sequence(text, i); n != 0) {
            out.append(text, i, n);
            // The loop's own ++i takes the last step: for the two bytes C3 A9, i moves by one here
            // and by one there.
            i += n - 1;
        } else {
            out += "\\uFFFD";
        }
    }
    return out + "\"";
}

// raw_json must already be valid JSON, because text() writes it out unescaped. Keys are not
// compared, so adding one twice writes it twice.
JsonObject& JsonObject::add_raw(const std::string& key, std::string raw_json) {
    fields_.emplace_back(key, std::move(raw_json));
    return *this;
}

JsonObject& JsonObject::add(const std::string& key, const std::string& value) {
    return add_raw(key, json_quote(value));
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats the one to std::string. value must not be null.
JsonObject& JsonObject::add(const std::string& key, const char* value) {
    return add_raw(key, json_quote(value));
}
JsonObject& JsonObject::add(const std::string& key, int64_t value) {
    return add_raw(key, std::to_string(value));
}
JsonObject& JsonObject::add(const std::string& key, bool value) {
    return add_raw(key, value ? "true" : "false");
}
// The nested object is rendered now, so later changes to value do not show here.
JsonObject& JsonObject::add(const std::string& key, const JsonObject& value) {
    return add_raw(key, value.text());
}
JsonObject& JsonObject::add(const std::string& key, const std::vector<JsonObject>& values) {
    std::string raw = "[";
    for (std::size_t i = 0; i < values.size(); ++i) raw += (i ? "," : "") + values[i].text();
    return add_raw(key, raw + "]");
}
JsonObject& JsonObject::add(const std::string& key, const std::vector<std::string>& values) {
    std::string raw = "[";
    for (std::size_t i = 0; i < values.size(); ++i) raw += (i ? "," : "") + json_quote(values[i]);
    return add_raw(key, raw + "]");
}

// A string value has to go through json_quote first. The last field prepended ends up first.
JsonObject& JsonObject::prepend(const std::string& key, const std::string& raw_json) {
    fields_.insert(fields_.begin(), {key, raw_json});
    return *this;
}

std::string JsonObject::text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < fields_.size(); ++i)
        out += (i ? "," : "") + json_quote(fields_[i].first) + ":" + fields_[i].second;
    return out + "}";
}

}  // namespace icrw::tool
