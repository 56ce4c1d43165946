// The directory and NDEF records in words and JSON.
#include "common/layout_view.h"

#include <cstdio>

#include "common/arguments.h"

namespace icrw::tool {

namespace {

using protocol::Reason;

std::string hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

std::string hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFF);
    return text;
}

const char* tnf_name(uint8_t tnf) {
    static constexpr const char* kNames[] = {"empty", "well-known", "media", "absolute URI",
                                             "external", "unknown", "unchanged", "reserved"};
    return kNames[tnf & protocol::kTnfMask];
}

std::string printable(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t b : bytes) text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    return text;
}

std::string stored_hex(const protocol::MadDecoded& mad, int s) {
    const uint8_t* stored = &mad.aids[static_cast<std::size_t>(s) * protocol::kAidSize];
    return hex2(stored[0]) + hex2(stored[1]);
}

protocol::Aid aid_at(const protocol::MadDecoded& mad, int s) {
    return protocol::aid_from_stored(&mad.aids[static_cast<std::size_t>(s) * protocol::kAidSize]);
}

Json problem(const std::string& text) { return {{"problem", text}}; }

}  // namespace

Json directory_json(const protocol::MadDecoded& mad) {
    Json sectors = Json::array();
    for (int s = 0; s < protocol::kMadSectors; ++s)
        sectors.push_back({{"sector", s + 1},
                           {"stored", stored_hex(mad, s)},
                           {"aid", hex4(aid_at(mad, s))},
                           {"name", std::string(protocol::aid_name(aid_at(mad, s)))}});
    return {{"version", mad.version},
            {"info", hex2(mad.info)},
            {"crc", hex2(mad.computed_crc)},
            {"stored_crc", hex2(mad.stored_crc)},
            {"problem", mad.reason == Reason::ok ? Json() : Json(std::string(protocol::reason_text(mad.reason)))},
            {"sectors", sectors}};
}

std::string directory_text(const protocol::MadDecoded& mad) {
    std::string text = "directory version " + std::to_string(mad.version) + ", info byte " + hex2(mad.info) +
                       ", check byte " + hex2(mad.stored_crc) +
                       (mad.stored_crc == mad.computed_crc ? " (matches)" : " (computed " + hex2(mad.computed_crc) + ")") +
                       "\n";
    if (mad.reason != Reason::ok)
        text += "the directory is not valid: " + std::string(protocol::reason_text(mad.reason)) + "\n";
    text += "sector  stored  AID   application\n";
    for (int s = 0; s < protocol::kMadSectors; ++s) {
        const std::string_view name = protocol::aid_name(aid_at(mad, s));
        char line[96];
        std::snprintf(line, sizeof line, "%6d  %s    %s  %s\n", s + 1, stored_hex(mad, s).c_str(),
                      hex4(aid_at(mad, s)).c_str(), name.empty() ? "application" : std::string(name).c_str());
        text += line;
    }
    return text;
}

std::pair<std::string, Json> record_view(const protocol::Record& rec) {
    Json j = {{"tnf", rec.tnf},
              {"tnf_name", tnf_name(rec.tnf)},
              {"type", printable(rec.type)},
              {"id", hex_of(rec.id.data(), rec.id.size())},
              {"payload", hex_of(rec.payload.data(), rec.payload.size())}};
    const std::string type(rec.type.begin(), rec.type.end());
    if (rec.tnf == protocol::kTnfWellKnown && type == protocol::kTypeUri) {
        std::string uri;
        if (protocol::uri_from_payload(rec.payload, uri) == Reason::ok) {
            j["uri"] = uri;
            return {"URI " + uri, j};
        }
    }
    if (rec.tnf == protocol::kTnfWellKnown && type == protocol::kTypeText) {
        std::string language, body;
        if (protocol::text_from_payload(rec.payload, language, body) == Reason::ok) {
            j["language"] = language;
            j["text"] = body;
            return {"text [" + language + "] " + body, j};
        }
    }
    return {std::string(tnf_name(rec.tnf)) + " " + printable(rec.type) + ", " + std::to_string(rec.payload.size()) +
                " bytes: " + grouped(j["payload"], 8),
            j};
}

Json ndef_json(const std::array<uint8_t, protocol::kCardSize>& image, const protocol::MadDecoded& mad,
               const std::array<bool, protocol::kSectors>& readable) {
    if (mad.reason != Reason::ok) return problem("no valid directory");
    const std::vector<int> sectors = protocol::ndef_sectors(mad.aids);
    if (sectors.empty()) return problem("the directory gives no sector to NDEF");
    std::vector<uint8_t> area;
    for (const int s : sectors) {
        if (!readable[static_cast<std::size_t>(s)]) return problem("sector " + std::to_string(s) + " was not read");
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(s * protocol::kSectorSize);
        area.insert(area.end(), first, first + static_cast<std::ptrdiff_t>(protocol::kSectorDataSize));
    }
    const protocol::TlvDecoded tlv = protocol::tlv_decode(area);
    if (tlv.reason != Reason::ok) return problem(std::string(protocol::reason_text(tlv.reason)));
    const protocol::RecordsDecoded d = protocol::records_decode(tlv.message);
    if (d.reason != Reason::ok) return problem(std::string(protocol::reason_text(d.reason)));
    Json records = Json::array();
    for (const protocol::Record& rec : d.records) {
        auto [text, json] = record_view(rec);
        json["text_line"] = text;
        records.push_back(json);
    }
    return {{"sectors", sectors}, {"message", hex_of(tlv.message.data(), tlv.message.size())}, {"records", records}};
}

}  // namespace icrw::tool
