// Decoding each job's frames with the shared decoder and keeping the lines.
#include "trace_log.h"

namespace icrw::ui {

void TraceLog::append_trace(const std::string& job, const icrw::tool::Trace& trace) {
    if (trace.records.empty()) return;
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
