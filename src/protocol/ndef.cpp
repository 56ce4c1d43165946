// NDEF TLVs, records and the URI and Text payloads. Every reader checks a
// length against what is left before it takes a byte, so a hostile area or
// message is refused with a reason, never read past.
#include "protocol/ndef.h"

#include <algorithm>
#include <array>

#include "protocol/bytes.h"

namespace icrw::protocol {
namespace {

constexpr std::size_t kShortLengthMax = 0xFE;

// The well-known URI record's abbreviations, by prefix code.
constexpr std::array<std::string_view, 0x24> kUriPrefixes{
    "", "http://www.", "https://www.", "http://", "https://", "tel:", "mailto:",
    "ftp://anonymous:anonymous@", "ftp://ftp.", "ftps://", "sftp://", "smb://", "nfs://", "ftp://", "dav://",
    "news:", "telnet://", "imap:", "rtsp://", "urn:", "pop:", "sip:", "sips:", "tftp:", "btspp://",
    "btl2cap://", "btgoep://", "tcpobex://", "irdaobex://", "file://", "urn:epc:id:", "urn:epc:tag:",
    "urn:epc:pat:", "urn:epc:raw:", "urn:epc:", "urn:nfc:",
};

// A record's header as it stands in the message, lengths checked against
// what follows it.
struct RawRecord {
    uint8_t flags = 0, tnf = 0;
    std::span<const uint8_t> type, id, payload;
    std::size_t size = 0;  // header and fields
};

Reason read_record(std::span<const uint8_t> rest, RawRecord& raw) {
    std::size_t pos = 0;
    const auto take = [&](std::size_t n, uint64_t& value) {
        if (rest.size() - pos < n) return false;
        value = 0;
        for (std::size_t i = 0; i < n; ++i) value = value << 8 | rest[pos++];
        return true;
    };
    uint64_t header = 0, type_length = 0, payload_length = 0, id_length = 0;
    if (!take(1, header) || !take(1, type_length)) return Reason::record_truncated;
    raw.flags = static_cast<uint8_t>(header & ~kTnfMask);
    raw.tnf = static_cast<uint8_t>(header & kTnfMask);
    if (!take(raw.flags & kFlagSr ? 1 : 4, payload_length)) return Reason::record_truncated;
    if ((raw.flags & kFlagIl) && !take(1, id_length)) return Reason::record_truncated;
    if (rest.size() - pos < type_length + id_length + payload_length) return Reason::record_truncated;
    raw.type = rest.subspan(pos, type_length);
    raw.id = rest.subspan(pos + type_length, id_length);
    raw.payload = rest.subspan(pos + type_length + id_length, payload_length);
    raw.size = pos + type_length + id_length + payload_length;
    return Reason::ok;
}

// The rules of the type name format for a record that begins (not a
// following chunk).
Reason check_tnf(const RawRecord& raw) {
    if (raw.tnf == kTnfReserved) return Reason::record_tnf;
    if (raw.tnf == kTnfUnchanged) return Reason::record_chunk;
    if (raw.tnf == kTnfEmpty && (!raw.type.empty() || !raw.id.empty() || !raw.payload.empty()))
        return Reason::record_tnf;
    if (raw.tnf == kTnfUnknown && !raw.type.empty()) return Reason::record_tnf;
    if (raw.tnf == kTnfEmpty && (raw.flags & kFlagCf)) return Reason::record_chunk;
    return Reason::ok;
}

Reason check_following_chunk(const RawRecord& raw) {
    if (raw.tnf != kTnfUnchanged || !raw.type.empty() || (raw.flags & kFlagIl)) return Reason::record_chunk;
    return Reason::ok;
}

// Walks a message's records; `visit(raw, offset)` sees each one in turn.
template <typename Visit>
Reason walk_records(std::span<const uint8_t> message, Visit&& visit) {
    std::size_t pos = 0;
    bool ended = false, in_chunk = false;
    while (pos < message.size()) {
        if (ended) return Reason::record_end;
        RawRecord raw;
        if (const Reason r = read_record(message.subspan(pos), raw); r != Reason::ok) return r;
        if (((raw.flags & kFlagMb) != 0) != (pos == 0)) return Reason::record_begin;
        const Reason rule = in_chunk ? check_following_chunk(raw) : check_tnf(raw);
        if (rule != Reason::ok) return rule;
        in_chunk = (raw.flags & kFlagCf) != 0;
        ended = (raw.flags & kFlagMe) != 0;
        if (ended && in_chunk) return Reason::record_chunk;
        visit(raw, pos);
        pos += raw.size;
    }
    if (in_chunk) return Reason::record_chunk;
    if (!message.empty() && !ended) return Reason::record_end;
    return Reason::ok;
}

void append(std::vector<uint8_t>& to, std::span<const uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above 10FFFF) without a NUL, as a C text can carry them.
bool utf8_text(std::span<const uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const uint8_t b = s[i];
        if (b == 0) return false;
        const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || s.size() - i < n) return false;
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// UTF-16 (a byte order mark chooses the order, big-endian without one)
// as UTF-8; false for an odd length, a lone surrogate or a NUL.
bool utf16_to_utf8(std::span<const uint8_t> s, std::string& out) {
    if (s.size() % 2) return false;
    bool little = false;
    std::size_t i = 0;
    if (s.size() >= 2 && ((s[0] == 0xFF && s[1] == 0xFE) || (s[0] == 0xFE && s[1] == 0xFF))) {
        little = s[0] == 0xFF;
        i = 2;
    }
    const auto unit = [&](std::size_t at) {
        return static_cast<uint32_t>(little ? s[at + 1] << 8 | s[at] : s[at] << 8 | s[at + 1]);
    };
    for (; i < s.size(); i += 2) {
        uint32_t cp = unit(i);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s.size() - i < 4) return false;
            const uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (cp == 0) return false;
        append_utf8(out, cp);
    }
    return true;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TlvDecoded tlv_decode(std::span<const uint8_t> area) {
    std::size_t pos = 0;
    while (pos < area.size()) {
        const uint8_t type = area[pos++];
        if (type == kTlvNull) continue;
        if (type == kTlvTerminator) break;
        if (pos >= area.size()) return {Reason::tlv_truncated, {}};
        std::size_t length = area[pos++];
        if (length == kTlvLongLength) {
            if (area.size() - pos < 2) return {Reason::tlv_truncated, {}};
            length = be16(&area[pos]);
            pos += 2;
            if (length == kTlvReservedLength) return {Reason::tlv_length, {}};
        }
        if (area.size() - pos < length) return {Reason::tlv_truncated, {}};
        if (type == kTlvNdef) return {Reason::ok, area.subspan(pos, length)};
        pos += length;
    }
    return {Reason::tlv_no_message, {}};
}

std::size_t tlv_size(std::size_t message_length) {
    return 1 + (message_length > kShortLengthMax ? 3 : 1) + message_length;
}

Reason tlv_encode(std::span<const uint8_t> message, std::size_t max_size, std::vector<uint8_t>& area) {
    if (message.size() >= kTlvReservedLength || tlv_size(message.size()) > max_size) return Reason::too_long;
    area.clear();
    area.push_back(kTlvNdef);
    if (message.size() > kShortLengthMax) {
        area.push_back(kTlvLongLength);
        append(area, be16_bytes(static_cast<uint16_t>(message.size())));
    } else {
        area.push_back(static_cast<uint8_t>(message.size()));
    }
    append(area, message);
    if (area.size() < max_size) area.push_back(kTlvTerminator);
    const std::size_t sectors = (area.size() + kSectorDataSize - 1) / kSectorDataSize;
    area.resize(std::min(max_size, sectors * kSectorDataSize), kTlvNull);
    return Reason::ok;
}

RecordsDecoded records_decode(std::span<const uint8_t> message) {
    RecordsDecoded out;
    out.reason = walk_records(message, [&](const RawRecord& raw, std::size_t) {
        const bool following = !out.records.empty() && out.records.back().chunked && raw.tnf == kTnfUnchanged;
        if (!following) {
            Record rec;
            rec.tnf = raw.tnf;
            rec.type.assign(raw.type.begin(), raw.type.end());
            rec.id.assign(raw.id.begin(), raw.id.end());
            rec.chunked = (raw.flags & kFlagCf) != 0;
            out.records.push_back(std::move(rec));
        }
        append(out.records.back().payload, raw.payload);
    });
    if (out.reason != Reason::ok) out.records.clear();
    return out;
}

Reason record_append(std::vector<uint8_t>& message, uint8_t tnf, std::span<const uint8_t> type,
                     std::span<const uint8_t> id, std::span<const uint8_t> payload) {
    if (type.size() > kMaxTypeOrId || id.size() > kMaxTypeOrId || payload.size() > UINT32_MAX)
        return Reason::bad_argument;
    RawRecord added;
    added.tnf = tnf;
    added.type = type;
    added.id = id;
    added.payload = payload;
    if (const Reason r = check_tnf(added); r != Reason::ok) return r == Reason::record_chunk ? Reason::record_tnf : r;
    std::size_t last = 0;
    if (const Reason r = walk_records(message, [&](const RawRecord&, std::size_t at) { last = at; });
        r != Reason::ok)
        return r;
    if (!message.empty()) message[last] = static_cast<uint8_t>(message[last] & ~kFlagMe);
    const bool short_record = payload.size() <= 0xFF;
    message.push_back(static_cast<uint8_t>((message.empty() ? kFlagMb : 0) | kFlagMe | (short_record ? kFlagSr : 0) |
                                           (id.empty() ? 0 : kFlagIl) | tnf));
    message.push_back(static_cast<uint8_t>(type.size()));
    if (short_record)
        message.push_back(static_cast<uint8_t>(payload.size()));
    else
        append(message, be32_bytes(static_cast<uint32_t>(payload.size())));
    if (!id.empty()) message.push_back(static_cast<uint8_t>(id.size()));
    append(message, type);
    append(message, id);
    append(message, payload);
    return Reason::ok;
}

std::vector<uint8_t> uri_payload(std::string_view uri) {
    std::size_t best = 0;
    for (std::size_t code = 1; code < kUriPrefixes.size(); ++code)
        if (uri.starts_with(kUriPrefixes[code]) && kUriPrefixes[code].size() > kUriPrefixes[best].size()) best = code;
    std::vector<uint8_t> payload{static_cast<uint8_t>(best)};
    append(payload, bytes_of(uri.substr(kUriPrefixes[best].size())));
    return payload;
}

Reason uri_from_payload(std::span<const uint8_t> payload, std::string& uri) {
    if (payload.empty()) return Reason::record_truncated;
    if (payload[0] >= kUriPrefixes.size()) return Reason::uri_prefix;
    const auto rest = payload.subspan(1);
    if (!utf8_text(rest)) return Reason::text_encoding;
    uri.assign(kUriPrefixes[payload[0]]);
    uri.append(rest.begin(), rest.end());
    return Reason::ok;
}

Reason text_payload(std::string_view language, std::string_view utf8, std::vector<uint8_t>& payload) {
    if (language.size() > kTextLanguageMask) return Reason::bad_argument;
    if (!utf8_text(bytes_of(language)) || !utf8_text(bytes_of(utf8))) return Reason::text_encoding;
    payload.assign(1, static_cast<uint8_t>(language.size()));
    append(payload, bytes_of(language));
    append(payload, bytes_of(utf8));
    return Reason::ok;
}

Reason text_from_payload(std::span<const uint8_t> payload, std::string& language, std::string& utf8) {
    if (payload.empty()) return Reason::record_truncated;
    const uint8_t status = payload[0];
    const std::size_t language_length = status & kTextLanguageMask;
    if ((status & kTextReserved) || payload.size() - 1 < language_length) return Reason::text_status;
    const auto lang = payload.subspan(1, language_length);
    const auto text = payload.subspan(1 + language_length);
    if (!utf8_text(lang)) return Reason::text_encoding;
    language.assign(lang.begin(), lang.end());
    utf8.clear();
    if (status & kTextUtf16) return utf16_to_utf8(text, utf8) ? Reason::ok : Reason::text_encoding;
    if (!utf8_text(text)) return Reason::text_encoding;
    utf8.assign(text.begin(), text.end());
    return Reason::ok;
}

}  // namespace icrw::protocol
