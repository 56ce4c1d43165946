// Decoding each job's frames with the shared decoder and keeping the lines.
#include "trace_log.h"

#include <cstdio>

namespace icrw::ui {

namespace {

constexpr uint8_t kReadBlock = 0x32;
constexpr uint8_t kStatusOk = 0x01;
constexpr std::size_t kCodeAt = 2;       // the command or status byte of a frame
constexpr std::size_t kBlockAt = 4;      // read-block request: 60 03 32 MODE BLOCK
constexpr std::size_t kDataAt = 3;
constexpr std::size_t kBlockBytes = 16;
// Trailer layout: key A in bytes 0-5, access bits and GPB 6-9, key B 10-15.
constexpr std::size_t kKeyBytes = 6;
constexpr std::size_t kKeyBAt = 10;

bool is_trailer_read(const icrw::tool::TraceRecord& rec) {
    return rec.frame.size() > kBlockAt && rec.frame[kCodeAt] == kReadBlock && rec.frame[kBlockAt] % 4 == 3;
}

// The library writes the answers to trailer reads as they came: key A reads
// as zeros on a card, but key B can be readable. The workbench shows no key,
// so both are zeroed here, as the library zeroes keys in requests.
void redact_keys(icrw::tool::TraceRecord& rec) {
    if (rec.frame.size() < kDataAt + kBlockBytes || rec.frame[kCodeAt] != kStatusOk) return;
    std::string keys[2];
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", rec.frame[kDataAt + i]);
        keys[0] += hex;
        std::snprintf(hex, sizeof hex, "%02X", rec.frame[kDataAt + kKeyBAt + i]);
        keys[1] += hex;
    }
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        rec.frame[kDataAt + i] = 0;
        rec.frame[kDataAt + kKeyBAt + i] = 0;
    }
    std::string shown(2 * kKeyBytes, '*');
    for (std::size_t i = kKeyBytes; i < kKeyBAt; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", rec.frame[kDataAt + i]);
        shown += hex;
    }
    shown += std::string(2 * kKeyBytes, '*');
    // Whatever the decoder calls the fields, none may carry a key's digits.
    for (icrw::tool::Field& field : rec.fields) {
        if (field.name == "data")
            field.value = shown;
        else if (field.value.find(keys[0]) != std::string::npos || field.value.find(keys[1]) != std::string::npos)
            field.value = "redacted";
    }
    rec.bcc = icrw::tool::BccCheck::redacted;
}

}  // namespace

void TraceLog::append_trace(const std::string& job, const icrw::tool::Trace& decoded) {
    if (decoded.records.empty()) return;
    icrw::tool::Trace trace = decoded;
    bool answers_trailer_read = false;
    for (icrw::tool::TraceRecord& rec : trace.records) {
        if (rec.kind == icrw::tool::RecordKind::request && rec.frame.size() > kCodeAt &&
            rec.frame[kCodeAt] != icrw::tool::kRepeatCommand)
            answers_trailer_read = is_trailer_read(rec);
        else if (rec.kind == icrw::tool::RecordKind::answer && answers_trailer_read)
            redact_keys(rec);
    }
    {
        const std::lock_guard lock(mutex_);
        for (const icrw::tool::TraceRecord& rec : trace.records) {
            TraceLine line;
            line.number = ++last_number_;
            line.job = job;
            line.direction = icrw::tool::trace_kind_name(rec.kind);
            line.name = rec.name;
            // The decoder's own formatting, so the page reads as `icrw trace`.
            line.text = icrw::tool::trace_format_record(line.number, rec);
            while (!line.text.empty() && line.text.back() == '\n') line.text.pop_back();
            line.problem = !rec.problems.empty();
            lines_.push_back(std::move(line));
        }
        while (lines_.size() > kCapacity) lines_.pop_front();
    }
    grown_.notify_all();
}

std::vector<TraceLine> TraceLog::after(uint64_t after, std::size_t limit,
                                       std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const uint64_t generation = wake_generation_;
    grown_.wait_for(lock, wait,
                    [&] { return last_number_ > after || wake_generation_ != generation; });
    std::vector<TraceLine> out;
    for (const TraceLine& line : lines_) {
        if (line.number <= after) continue;
        if (out.size() == limit) break;
        out.push_back(line);
    }
    return out;
}

void TraceLog::wake_all() {
    {
        const std::lock_guard lock(mutex_);
        ++wake_generation_;
    }
    grown_.notify_all();
}

}  // namespace icrw::ui
