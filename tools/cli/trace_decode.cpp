// Splits a trace file into records and describes each one.
//
// The split follows the writer. A request record is the mark and exactly
// the frame that went to the port, followed at once by the answer mark, so
// its LEN byte says where it ends. An answer record is what the receive loop
// read: bytes until the first start byte are noise, then the frame ends at
// the end byte that sits at LEN + 3, within 256 reads; anything else is an
// answer cut short by a time-out, which runs to the next request mark. Only
// broken frames are split by searching for a mark, so card data that
// happens to contain the mark bytes does not split a good frame.
#include "trace_decode.h"

#include <algorithm>
#include <cstdio>

namespace icrw::tool {

namespace {

using protocol::kEndByte;
using protocol::kFrameOverhead;
using protocol::kMarkSize;
using protocol::kSmallestFrame;
using protocol::kStartByte;
// The receive loop reads at most this many bytes for one answer.
constexpr std::size_t kMaxReads = 256;
// Noise, trailing bytes and garbage longer than this are shortened on screen.
constexpr std::size_t kShownBytes = 32;
// Frame hex is padded to this width so that the names line up.
constexpr std::size_t kHexColumn = 38;

uint8_t block_check(std::span<const uint8_t> bytes) { return protocol::block_check(bytes.data(), bytes.size()); }

class Cursor {
public:
    explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    uint8_t at(std::size_t i) const { return bytes_[i]; }
    std::vector<uint8_t> copy(std::size_t from, std::size_t to) const {
        return {bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                bytes_.begin() + static_cast<std::ptrdiff_t>(to)};
    }

    bool request_mark_at(std::size_t i) const { return mark_at(i, protocol::kRequestMark); }
    bool answer_mark_at(std::size_t i) const { return mark_at(i, protocol::kAnswerMark); }
    bool any_mark_at(std::size_t i) const { return request_mark_at(i) || answer_mark_at(i); }

    // Offset of the next mark at or after `from` (only request marks when
    // asked), or the end of the file.
    std::size_t next_mark(std::size_t from, bool requests_only) const {
        for (std::size_t i = from; i < bytes_.size(); ++i)
            if (requests_only ? request_mark_at(i) : any_mark_at(i)) return i;
        return bytes_.size();
    }

private:
    bool mark_at(std::size_t i, const char* mark) const {
        return i + kMarkSize <= bytes_.size() &&
               std::equal(mark, mark + kMarkSize, &bytes_[i], [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
    }
    std::span<const uint8_t> bytes_;
};

std::string number_text(std::size_t n) { return std::to_string(n); }

// The exchange so far, to say what each record means within it.
struct ExchangeState {
    bool have_request = false;
    uint8_t command = 0;                  // the last request that was not a repeat
    std::vector<uint8_t> command_data;
    std::vector<uint8_t> last_frame;      // the last request frame sent
    bool answer_pending = false;
    bool last_answer_resend = false;      // the last answer asked for a resend
    int resends = 0;
};

// Checks the shape of a request frame and describes it.
void describe_request(TraceRecord& r, ExchangeState& state) {
    const std::vector<uint8_t>& f = r.frame;
    if (f.size() < kSmallestFrame) {
        r.problems.push_back("too short for a frame (" + number_text(f.size()) + " bytes)");
    } else {
        if (f[0] != kStartByte) r.problems.push_back("no start byte");
        if (f[1] + kFrameOverhead != f.size())
            r.problems.push_back("LEN " + number_text(f[1]) + " does not match " +
                                 number_text(f.size()) + " frame bytes");
        if (f.back() != kEndByte) r.problems.push_back("no end byte");
    }
    if (f.size() < 3) {
        r.name = "request";
        return;
    }
    const std::size_t data_end = f.size() >= kSmallestFrame ? f.size() - 2 : f.size();
    const std::span<const uint8_t> data(f.data() + 3, data_end - 3);
    RequestInfo info = catalogue_describe_request(f[2], data);
    r.name = info.name;
    r.fields = std::move(info.fields);

    if (f.size() >= kSmallestFrame) {
        r.expected_bcc = block_check(std::span(f.data(), f.size() - 2));
        if (info.key_redacted) {
            // The library wrote the BCC masked with the keys: it would give
            // away their XOR.
            r.bcc = BccCheck::redacted;
        } else if (r.expected_bcc == f[f.size() - 2]) {
            r.bcc = BccCheck::ok;
        } else {
            r.bcc = BccCheck::bad;
            r.problems.push_back("request BCC wrong");
        }
    }
    if (r.problems.empty()) r.shape = FrameShape::complete;

    if (state.last_answer_resend && f == state.last_frame) {
        r.notes.push_back("resend " + number_text(static_cast<std::size_t>(++state.resends)));
    } else {
        state.resends = 0;
    }
    if (f[2] == kRepeatCommand) {
        r.notes.push_back("asks the reader to send its last answer again");
    } else {
        state.command = f[2];
        state.command_data.assign(data.begin(), data.end());
    }
    state.have_request = true;
    state.last_frame = f;
}

TraceRecord read_request(const Cursor& in, std::size_t& pos, ExchangeState& state) {
    TraceRecord r;
    r.kind = RecordKind::request;
    r.offset = pos;
    pos += kMarkSize;
    if (state.answer_pending) r.problems.push_back("the request before this one has no answer record");
    state.answer_pending = false;

    if (pos >= in.size() || in.request_mark_at(pos)) {
        r.shape = FrameShape::empty;
        r.name = "request";
        r.notes.push_back("not sent: the write failed or fell short");
        state.last_answer_resend = false;
        return r;
    }
    std::size_t end = 0;
    if (in.at(pos) == kStartByte && pos + 1 < in.size()) {
        const std::size_t n = in.at(pos + 1) + kFrameOverhead;
        if (pos + n <= in.size() && in.answer_mark_at(pos + n)) end = pos + n;
    }
    if (end == 0) end = in.next_mark(pos, false);
    r.frame = in.copy(pos, end);
    pos = end;
    describe_request(r, state);
    if (pos < in.size() && in.answer_mark_at(pos))
        state.answer_pending = true;
    else
        r.problems.push_back("no answer mark after the frame: the trace is cut or damaged");
    return r;
}

void describe_answer(TraceRecord& r, ExchangeState& state) {
    const std::vector<uint8_t>& f = r.frame;
    if (!state.have_request) r.problems.push_back("answer without a request");
    if (f.size() < 3) {
        r.name = f.empty() ? "no frame" : "partial frame";
        state.last_answer_resend = false;
        return;
    }
    const std::size_t data_end = r.shape == FrameShape::complete ? f.size() - 2 : f.size();
    const std::span<const uint8_t> data(f.data() + 3, data_end > 3 ? data_end - 3 : 0);
    AnswerInfo info = catalogue_describe_answer(state.command, state.command_data, f[2], data);
    r.name = info.status_name;
    r.fields = std::move(info.fields);
    state.last_answer_resend = f[2] == kResendStatus;
    if (state.last_answer_resend) r.notes.push_back("the reader asks for the request again");

    if (r.shape != FrameShape::complete) return;
    if (f.size() < kSmallestFrame) {
        r.problems.push_back("LEN 0: no status byte");
        return;
    }
    r.expected_bcc = block_check(std::span(f.data(), f.size() - 2));
    if (info.key_redacted) {
        r.bcc = BccCheck::redacted;  // masked with the keys, as in a request
    } else if (r.expected_bcc == f[f.size() - 2]) {
        r.bcc = BccCheck::ok;
    } else {
        r.bcc = BccCheck::bad;
        if (!state.last_answer_resend) r.notes.push_back("damaged: the library asks for a repeat");
    }
}

TraceRecord read_answer(const Cursor& in, std::size_t& pos, ExchangeState& state) {
    TraceRecord r;
    r.kind = RecordKind::answer;
    r.offset = pos;
    pos += kMarkSize;
    if (!state.answer_pending && state.have_request)
        r.problems.push_back("answer without a request");
    state.answer_pending = false;

    std::size_t reads = 0;
    const std::size_t noise_start = pos;
    while (pos < in.size() && reads < kMaxReads && in.at(pos) != kStartByte &&
           !in.request_mark_at(pos)) {
        ++pos;
        ++reads;
    }
    r.noise = in.copy(noise_start, pos);

    const bool at_start_byte = pos < in.size() && in.at(pos) == kStartByte && reads < kMaxReads;
    if (!at_start_byte) {
        if (reads == kMaxReads) {
            r.shape = FrameShape::cut;
            r.notes.push_back("no start byte in 256 reads");
        } else {
            r.shape = FrameShape::empty;
            r.notes.push_back(r.noise.empty() ? "no answer: the reader stayed silent (time-out)"
                                              : "only noise, then a time-out");
        }
    } else if (pos + 1 < in.size() &&
               reads + in.at(pos + 1) + kFrameOverhead <= kMaxReads &&
               pos + in.at(pos + 1) + kFrameOverhead <= in.size() &&
               in.at(pos + in.at(pos + 1) + kFrameOverhead - 1) == kEndByte) {
        const std::size_t n = in.at(pos + 1) + kFrameOverhead;
        r.frame = in.copy(pos, pos + n);
        r.shape = FrameShape::complete;
        pos += n;
    } else {
        const std::size_t limit = std::min(in.next_mark(pos, true), pos + (kMaxReads - reads));
        r.frame = in.copy(pos, limit);
        pos = limit;
        if (reads + r.frame.size() == kMaxReads) {
            r.shape = FrameShape::cut;
            r.notes.push_back("cut after 256 reads without an end byte");
        } else {
            r.shape = FrameShape::incomplete;
            r.notes.push_back("incomplete: time-out before the end byte");
        }
    }
    if (!r.noise.empty()) r.notes.push_back(number_text(r.noise.size()) + " noise bytes skipped");
    describe_answer(r, state);

    // The receive loop stops at the end byte or its read limit; a trace
    // holds nothing after that but the next request.
    if (pos < in.size() && !in.request_mark_at(pos)) {
        const std::size_t end = in.next_mark(pos, false);
        r.trailing = in.copy(pos, end);
        pos = end;
        r.problems.push_back(number_text(r.trailing.size()) + " bytes after the answer");
    }
    return r;
}

std::string shortened_hex(const std::vector<uint8_t>& bytes) {
    if (bytes.size() <= kShownBytes) return hex_text(bytes, " ");
    return hex_text(std::span(bytes.data(), kShownBytes), " ") + " ... (" +
           number_text(bytes.size()) + " bytes)";
}

// Indexed by the enumerations, in their order.
constexpr const char* kKindNames[] = {"request", "answer", "garbage"};
constexpr const char* kDirections[] = {"->", "<-", "??"};
constexpr const char* kShapeNames[] = {"complete", "incomplete", "cut", "empty", "malformed"};
constexpr const char* kBccNames[] = {"ok", "bad", "redacted", "not-checked"};

std::string bcc_text(const TraceRecord& r) {
    char expected[8];
    std::snprintf(expected, sizeof expected, "%02X", r.expected_bcc);
    switch (r.bcc) {
        case BccCheck::ok: return "bcc ok";
        case BccCheck::bad: return std::string("bcc BAD (expected ") + expected + ")";
        case BccCheck::redacted: return "bcc not checked (key redacted)";
        case BccCheck::not_checked: break;
    }
    return "";
}

}  // namespace

const char* trace_kind_name(RecordKind kind) { return kKindNames[static_cast<int>(kind)]; }
const char* trace_shape_name(FrameShape shape) { return kShapeNames[static_cast<int>(shape)]; }
const char* trace_bcc_name(BccCheck bcc) { return kBccNames[static_cast<int>(bcc)]; }

bool Trace::malformed() const {
    return std::any_of(records.begin(), records.end(),
                       [](const TraceRecord& r) { return !r.problems.empty(); });
}

Trace trace_decode(std::span<const uint8_t> bytes) {
    Trace trace;
    const Cursor in(bytes);
    ExchangeState state;
    std::size_t pos = 0;
    while (pos < in.size()) {
        if (in.request_mark_at(pos)) {
            trace.records.push_back(read_request(in, pos, state));
        } else if (in.answer_mark_at(pos)) {
            trace.records.push_back(read_answer(in, pos, state));
        } else {
            TraceRecord r;
            r.offset = pos;
            const std::size_t end = in.next_mark(pos, false);
            r.frame = in.copy(pos, end);
            r.name = "garbage";
            r.problems.push_back(number_text(end - pos) + " bytes outside any record");
            pos = end;
            trace.records.push_back(std::move(r));
        }
    }
    if (state.answer_pending && !trace.records.empty())
        trace.records.back().problems.push_back("the trace ends before the answer");
    return trace;
}

std::string trace_format_record(std::size_t number, const TraceRecord& r) {
    char head[16];
    std::snprintf(head, sizeof head, "%4zu ", number);
    std::string hex;
    if (!r.noise.empty()) hex = "[" + shortened_hex(r.noise) + "]";
    const std::string frame_hex =
        r.kind == RecordKind::garbage ? shortened_hex(r.frame) : hex_text(r.frame, " ");
    if (!frame_hex.empty()) hex += (hex.empty() ? "" : " ") + frame_hex;
    if (hex.empty()) hex = "(none)";
    if (hex.size() < kHexColumn) hex.resize(kHexColumn, ' ');

    std::string line = std::string(head) + kDirections[static_cast<int>(r.kind)] + " " + hex + "  " + r.name;
    for (const Field& field : r.fields) line += " " + field.name + "=" + field.value;
    std::vector<std::string> tail;
    if (const std::string bcc = bcc_text(r); !bcc.empty()) tail.push_back(bcc);
    tail.insert(tail.end(), r.notes.begin(), r.notes.end());
    if (!r.trailing.empty()) tail.push_back("after it: " + shortened_hex(r.trailing));
    for (const std::string& problem : r.problems) tail.push_back("MALFORMED: " + problem);
    for (const std::string& part : tail) line += "; " + part;
    return line;
}

std::string trace_format(const Trace& trace) {
    std::string text;
    for (std::size_t i = 0; i < trace.records.size(); ++i)
        text += trace_format_record(i + 1, trace.records[i]) + "\n";
    return text;
}

}  // namespace icrw::tool
