// Decoding each job's frames with the shared decoder and keeping the lines.
#include "ui/trace_log.h"

#include <algorithm>

#include "common/arguments.h"
#include "protocol/catalogue.h"
#include "protocol/frame.h"

namespace icrw::ui {

namespace {

namespace protocol = icrw::protocol;
using protocol::kCodeOffset;
using protocol::kDataOffset;
using protocol::kKeySize;
constexpr std::size_t kBlockAt = kDataOffset + 1;   // read-block request: 60 03 32 MODE BLOCK

// The size is checked first, so a request cut short is never read past its end and counts as no
// trailer read.
bool is_trailer_read(const icrw::tool::TraceRecord& rec) {
    return rec.frame.size() > kBlockAt && rec.frame[kCodeOffset] == protocol::code::kReadBlock &&
           protocol::is_trailer_block(rec.frame[kBlockAt]);
}

// The library zeroes the keys in the answers to trailer reads. The
// workbench shows no key whatever a frame holds, so it zeroes both again
// and lets no field keep their digits.
void redact_keys(icrw::tool::TraceRecord& rec) {
    // An answer has its status where a request has its command. Only a successful answer long
    // enough for a whole block can hold keys.
    if (rec.frame.size() < kDataOffset + protocol::kBlockSize || rec.frame[kCodeOffset] != protocol::status::kOk) return;
    uint8_t* key_a = &rec.frame[kDataOffset + protocol::kKeyAOffset];
    uint8_t* key_b = &rec.frame[kDataOffset + protocol::kKeyBOffset];
    // The digits are taken before the bytes are zeroed, since they are what the search through the
    // fields looks for.
    const std::string keys[2] = {icrw::tool::hex_of(key_a, kKeySize), icrw::tool::hex_of(key_b, kKeySize)};
    std::fill(key_a, key_a + kKeySize, 0);
    std::fill(key_b, key_b + kKeySize, 0);
    for (icrw::tool::Field& field : rec.fields) {
        std::string compact;
        // Spaces are dropped for the comparison, so A1 A2 in a field matches A1A2.
        for (char c : field.value)
            if (c != ' ') compact += c;
        if (compact.find(keys[0]) != std::string::npos || compact.find(keys[1]) != std::string::npos)
            field.value = "redacted";
    }
    // The check byte was computed over the frame as it came and need not match the zeroed bytes,
    // so it is marked as not checked.
    rec.bcc = icrw::tool::BccCheck::redacted;
}

}  // namespace

void TraceLog::append_trace(const std::string& job, const icrw::tool::Trace& decoded) {
    if (decoded.records.empty()) return;
    icrw::tool::Trace trace = decoded;
    // An answer does not name its block, so the last request decides. A repeat command leaves the
    // flag alone: the answer sent again after a trailer read is redacted too.
    bool answers_trailer_read = false;
    for (icrw::tool::TraceRecord& rec : trace.records) {
        if (rec.kind == icrw::tool::RecordKind::request && rec.frame.size() > protocol::kCodeOffset &&
            rec.frame[protocol::kCodeOffset] != icrw::tool::kRepeatCommand)
            answers_trailer_read = is_trailer_read(rec);
        else if (rec.kind == icrw::tool::RecordKind::answer && answers_trailer_read)
            redact_keys(rec);
    }
    {
        // Numbering and appending share one lock, so the deque stays in number order, on which
        // after() relies. Redaction is done by then, so no reader sees a key.
        const std::lock_guard lock(mutex_);
        for (const icrw::tool::TraceRecord& rec : trace.records) {
            TraceLine line;
            // Numbers start at 1, which leaves 0 for a page that has seen nothing.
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
    // Remembering the count on entry means that a wake ends only the waits already begun. With no
    // wait time the test is made once and the call returns at once.
    const uint64_t generation = wake_generation_;
    grown_.wait_for(lock, wait,
                    [&] { return last_number_ > after || wake_generation_ != generation; });
    std::vector<TraceLine> out;
    for (const TraceLine& line : lines_) {
        if (line.number <= after) continue;
        // The limit keeps the oldest of the new lines, so a caller that asks again from the last
        // number it got misses none still held.
        if (out.size() == limit) break;
        out.push_back(line);
    }
    return out;
}

void TraceLog::wake_all() {
    {
        const std::lock_guard lock(mutex_);
        // Changed under the lock, so a waiter cannot test the old count and then fall asleep past
        // the notification.
        ++wake_generation_;
    }
    grown_.notify_all();
}

}  // namespace icrw::ui
