// Parsing the control lines and writing the status line (see control.h).
#include "sim/control.h"

#include <cstdio>

#include "sim/options.h"

namespace sim {

namespace {

// Carriage return counts as a blank, so a line ending in CR LF parses like one ending in LF alone.
std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
        // Blanks at the end of the line leave end equal to i, so no empty word is ever stored;
        // control_parse relies on that when it reads words[0][0].
        if (end > i) words.emplace_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::optional<ControlLine> control_parse(std::string_view line, std::string& error) {
    const std::vector<std::string> words = words_of(line);
    ControlLine out;
    // The '#' is looked for in the first word, so an indented comment is ignored too. Such lines
    // succeed with Kind::none, while nullopt is kept for errors.
    if (words.empty() || words[0][0] == '#') return out;
    const std::string& verb = words[0];
    const std::size_t args = words.size() - 1;
    auto refuse = [&](const std::string& why) -> std::optional<ControlLine> {
        error = "'" + verb + "' " + why;
        return std::nullopt;
    };
    if (verb == "remove" || verb == "status") {
        if (args != 0) return refuse("takes nothing after it");
        out.kind = verb == "remove" ? ControlLine::Kind::remove : ControlLine::Kind::status;
    } else if (verb == "present" || verb == "swap") {
        const bool swap = verb == "swap";
        // The two verbs share this check but differ at zero words: a bare "present" passes, a bare
        // "swap" is refused. Two words after either are refused.
        if (args > 1 || (swap && args == 0)) return refuse(swap ? "needs one IMAGE" : "takes at most one IMAGE");
        out.kind = swap ? ControlLine::Kind::swap : ControlLine::Kind::present;
        // Without IMAGE the field stays empty, which is how the result shows that no image was
        // named.
        if (args == 1) out.image = words[1];
    } else if (verb == "fault") {
        // Only the words after the verb go in; a bare "fault" passes an empty list.
        const std::optional<Faults> faults = faults_parse({words.begin() + 1, words.end()}, error);
        if (!faults) return std::nullopt;
        out.kind = ControlLine::Kind::fault;
        out.faults = *faults;
    } else {
        error = "unknown control line '" + verb + "' (remove, present, swap, fault, status)";
        return std::nullopt;
    }
    return out;
}

// For path "cards/a.img" the accepted forms are "cards/a.img", "a.img" and "a". The comparison is
// exact and case-sensitive.
bool card_name_matches(const std::string& path, const std::string& asked) {
    if (asked == path) return true;
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (asked == name) return true;
    const std::size_t dot = name.rfind('.');
    // Only the last extension is cut, so "a.b.img" answers to "a.b". A name whose only dot comes
    // first, like ".img", has no stem, so an empty request does not match it.
    return dot != std::string::npos && dot > 0 && asked == name.substr(0, dot);
}

std::string status_json(const FieldStatus& s) {
    std::string cards;
    // json_string returns at least its two quotes, so the list is non-empty after the first card
    // and the commas fall right even if a card's name is empty.
    for (const std::string& c : s.cards) cards += (cards.empty() ? "" : ",") + json_string(c);
    const Faults& f = s.faults;
    // Starting from a std::string makes each following + join text; two plain char pointers could
    // not be added.
    return std::string("{\"present\":") + json_bool(s.present) + ",\"open\":" + json_bool(s.open) +
           ",\"card\":" + json_string(s.card) + ",\"cards\":[" + cards + "],\"speed\":" + std::to_string(s.speed) +
           ",\"requests\":" + std::to_string(s.requests) + ",\"answered\":" + std::to_string(s.answered) +
           ",\"faults\":{\"after\":" + std::to_string(f.after) + ",\"ignore\":" + std::to_string(f.ignore) +
           ",\"e0\":" + std::to_string(f.e0) + ",\"bad_bcc\":" + std::to_string(f.bad_bcc) +
           ",\"noise\":" + std::to_string(f.noise) + "}}";
}

}  // namespace sim
