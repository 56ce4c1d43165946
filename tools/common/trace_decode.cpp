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
#include "common/trace_decode.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

#include "protocol/catalogue.h"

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

// The input as a window over the stream: bytes are read in chunks as the
// decoder looks ahead, and dropped once the decoder has passed them.
// Offsets are positions in the whole input.
class Cursor {
public:
    explicit Cursor(std::istream& in) : in_(in) {}

    // Whether the byte at offset i exists (reading up to it).
    bool has(std::size_t i) {
        while (i >= base_ + buffer_.size() && !ended_) fill();
        return i < base_ + buffer_.size();
    }
    uint8_t at(std::size_t i) const { return buffer_[i - base_]; }
    bool read_failed() const { return failed_; }

    // Copies [from, to) into out, which must exist in the window.
    void copy(std::size_t from, std::size_t to, std::vector<uint8_t>& out) const {
        out.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(from - base_),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(to - base_));
    }

    bool request_mark_at(std::size_t i) { return mark_at(i, protocol::kRequestMark); }
    bool answer_mark_at(std::size_t i) { return mark_at(i, protocol::kAnswerMark); }
    bool any_mark_at(std::size_t i) { return request_mark_at(i) || answer_mark_at(i); }

    // Offset of the next mark at or after `from` and before `limit` (only
    // request marks when asked), or where the input or the limit ends.
    std::size_t next_mark_within(std::size_t from, std::size_t limit, bool requests_only) {
        std::size_t i = from;
        while (i < limit && has(i) && !(requests_only ? request_mark_at(i) : any_mark_at(i))) ++i;
        return i;
    }

    // Takes the bytes from `from` to the next mark (or the end of the
    // input): the first kKeptBytes into out, the rest counted in omitted.
    // Returns the offset where they end.
    std::size_t take_to_mark(std::size_t from, std::vector<uint8_t>& out, std::size_t& omitted) {
        out.clear();
        omitted = 0;
        std::size_t i = from;
        while (has(i) && !any_mark_at(i)) {
            if (out.size() < kKeptBytes)
                out.push_back(at(i));
            else
                ++omitted;
            ++i;
            // Passed bytes need not stay in the window.
            if (out.size() >= kKeptBytes) release(i);
        }
        return i;
    }

    // Forgets the bytes before offset `pos`.
    void release(std::size_t pos) {
        if (pos <= base_ || pos - base_ < kChunk) return;
        const std::size_t n = std::min(pos - base_, buffer_.size());
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        base_ += n;
    }

private:
    static constexpr std::size_t kChunk = 64u << 10;

    void fill() {
        const std::size_t old = buffer_.size();
        buffer_.resize(old + kChunk);
        in_.read(reinterpret_cast<char*>(buffer_.data() + old), static_cast<std::streamsize>(kChunk));
        const auto got = static_cast<std::size_t>(in_.gcount());
        buffer_.resize(old + got);
        if (got == 0 || !in_) {
            ended_ = !in_ || got == 0;
            if (in_.bad()) failed_ = true;
        }
    }

    bool mark_at(std::size_t i, const char* mark) {
        if (!has(i + kMarkSize - 1)) return false;
        for (std::size_t k = 0; k < kMarkSize; ++k)
            if (at(i + k) != static_cast<uint8_t>(mark[k])) return false;
        return true;
    }

    std::istream& in_;
    std::vector<uint8_t> buffer_;
    std::size_t base_ = 0;
    bool ended_ = false;
    bool failed_ = false;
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

TraceRecord read_request(Cursor& in, std::size_t& pos, ExchangeState& state) {
    TraceRecord r;
    r.kind = RecordKind::request;
    r.offset = pos;
    pos += kMarkSize;
    if (state.answer_pending) r.problems.push_back("the request before this one has no answer record");
    state.answer_pending = false;

    if (!in.has(pos) || in.request_mark_at(pos)) {
        r.shape = FrameShape::empty;
        r.name = "request";
        r.notes.push_back("not sent: the write failed or fell short");
        state.last_answer_resend = false;
        return r;
    }
    std::size_t end = 0;
    if (in.at(pos) == kStartByte && in.has(pos + 1)) {
        const std::size_t n = in.at(pos + 1) + kFrameOverhead;
        if (in.answer_mark_at(pos + n)) end = pos + n;
    }
    if (end != 0)
        in.copy(pos, end, r.frame);
    else
        end = in.take_to_mark(pos, r.frame, r.frame_omitted);
    pos = end;
    describe_request(r, state);
    if (r.frame_omitted != 0)
        r.problems.push_back(number_text(r.frame.size() + r.frame_omitted) + " bytes: longer than any frame");
    if (in.has(pos) && in.answer_mark_at(pos))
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

// The texts that say an answer's bytes are redacted.
constexpr const char kRedactedHead[] =
    "bytes redacted: an answer that can carry keys shows only its start, LEN and status bytes";
constexpr const char kRedactedCount[] =
    " bytes received, redacted: noise and answers that did not validate show only their count";

// Reads the record of a key-bearing answer as the library writes it: N
// zero bytes, the last LEN + 4 of them possibly a validated answer's start,
// LEN and status bytes and zeros. False, with `pos` untouched, for a record
// of any other form, which the plain reading then describes.
bool read_redacted_answer(Cursor& in, std::size_t& pos, TraceRecord& r, ExchangeState& state) {
    const std::size_t end = in.next_mark_within(pos, pos + kMaxReads + 1, true);
    const std::size_t n = end - pos;
    if (n == 0 || n > kMaxReads || (in.has(end) && !in.request_mark_at(end))) return false;
    std::size_t start = pos;
    while (start < end && in.at(start) == 0) ++start;
    const bool head = start != end;
    if (head) {
        // 60 LEN STATUS, then LEN + 1 zeros up to the record's end.
        if (in.at(start) != kStartByte || end - start < kSmallestFrame) return false;
        const std::size_t len = in.at(start + 1);
        if (end - start != len + kFrameOverhead) return false;
        for (std::size_t i = start + 3; i < end; ++i)
            if (in.at(i) != 0) return false;
    }
    in.copy(pos, start, r.noise);
    state.last_answer_resend = false;
    if (!head) {
        r.shape = FrameShape::redacted;
        r.name = "redacted";
        r.noise.clear();
        in.copy(pos, end, r.frame);
        r.notes.push_back(number_text(n) + kRedactedCount);
    } else {
        in.copy(start, end, r.frame);
        r.shape = FrameShape::complete;
        r.bcc = BccCheck::redacted;
        r.name = catalogue_describe_answer(state.command, state.command_data, r.frame[2], {}).status_name;
        if (r.frame[1] > 1) r.fields.push_back({"data", "redacted (" + number_text(r.frame[1] - 1u) + " bytes)"});
        state.last_answer_resend = r.frame[2] == kResendStatus;
        if (state.last_answer_resend) r.notes.push_back("the reader asks for the request again");
        if (!r.noise.empty()) r.notes.push_back(number_text(r.noise.size()) + " noise bytes skipped");
        r.notes.push_back(kRedactedHead);
    }
    pos = end;
    return true;
}

TraceRecord read_answer(Cursor& in, std::size_t& pos, ExchangeState& state) {
    TraceRecord r;
    r.kind = RecordKind::answer;
    r.offset = pos;
    pos += kMarkSize;
    if (!state.answer_pending && state.have_request)
        r.problems.push_back("answer without a request");
    state.answer_pending = false;
    if (state.have_request && catalogue_answer_redacted(state.command, state.command_data) &&
        read_redacted_answer(in, pos, r, state))
        return r;

    // The line's confirmation (a reader-information request after an
    // exchange that did not end clean) reads past the answers still owed
    // and traces them as a count of 00 before its own: zeros past the read
    // limit are no fault there.
    std::size_t owed = 0;
    if (state.have_request && state.command == protocol::code::kReaderInfo)
        for (; in.has(pos) && in.at(pos) == 0 && !in.request_mark_at(pos); ++pos) ++owed;
    if (owed > 0) r.notes.push_back(number_text(owed) + " bytes of earlier answers skipped, traced as a count");

    std::size_t reads = 0;
    const std::size_t noise_start = pos;
    while (in.has(pos) && reads < kMaxReads && in.at(pos) != kStartByte && !in.request_mark_at(pos)) {
        ++pos;
        ++reads;
    }
    in.copy(noise_start, pos, r.noise);

    const bool at_start_byte = in.has(pos) && in.at(pos) == kStartByte && reads < kMaxReads;
    if (!at_start_byte) {
        if (reads == kMaxReads) {
            r.shape = FrameShape::cut;
            r.notes.push_back("no start byte in 256 reads");
        } else {
            r.shape = FrameShape::empty;
            r.notes.push_back(r.noise.empty() ? "no answer: the reader stayed silent (time-out)"
                                              : "only noise, then a time-out");
        }
    } else if (in.has(pos + 1) && reads + in.at(pos + 1) + kFrameOverhead <= kMaxReads &&
               in.has(pos + in.at(pos + 1) + kFrameOverhead - 1) &&
               in.at(pos + in.at(pos + 1) + kFrameOverhead - 1) == kEndByte) {
        const std::size_t n = in.at(pos + 1) + kFrameOverhead;
        in.copy(pos, pos + n, r.frame);
        r.shape = FrameShape::complete;
        pos += n;
    } else {
        const std::size_t limit = in.next_mark_within(pos, pos + (kMaxReads - reads), true);
        in.copy(pos, limit, r.frame);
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
    if (in.has(pos) && !in.request_mark_at(pos)) {
        pos = in.take_to_mark(pos, r.trailing, r.trailing_omitted);
        r.problems.push_back(number_text(r.trailing.size() + r.trailing_omitted) + " bytes after the answer");
    }
    return r;
}

// `omitted` bytes beyond those kept belong to the run as well.
std::string shortened_hex(const std::vector<uint8_t>& bytes, std::size_t omitted = 0) {
    if (bytes.size() <= kShownBytes && omitted == 0) return hex_text(bytes, " ");
    const std::size_t shown = std::min(bytes.size(), kShownBytes);
    return hex_text(std::span(bytes.data(), shown), " ") + " ... (" + number_text(bytes.size() + omitted) +
           " bytes)";
}

// Indexed by the enumerations, in their order.
constexpr const char* kKindNames[] = {"request", "answer", "garbage"};
constexpr const char* kDirections[] = {"->", "<-", "??"};
constexpr const char* kShapeNames[] = {"complete", "incomplete", "cut", "empty", "malformed", "redacted"};
constexpr const char* kBccNames[] = {"ok", "bad", "redacted", "not-checked"};

std::string bcc_text(const TraceRecord& r) {
    char expected[8];
    std::snprintf(expected, sizeof expected, "%02X", r.expected_bcc);
    switch (r.bcc) {
        case BccCheck::ok: return "bcc ok";
        case BccCheck::bad: return std::string("bcc BAD (expected ") + expected + ")";
        case BccCheck::redacted: return "bcc not checked: redacted";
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

struct TraceDecoder::State {
    explicit State(std::istream& stream) : in(stream) {}
    Cursor in;
    ExchangeState exchange;
    std::size_t pos = 0;
    // One record is held back: the end of the input may add a problem to
    // the last one.
    std::optional<TraceRecord> held;

    std::optional<TraceRecord> decode_one() {
        if (!in.has(pos)) return std::nullopt;
        TraceRecord r;
        if (in.request_mark_at(pos)) {
            r = read_request(in, pos, exchange);
        } else if (in.answer_mark_at(pos)) {
            r = read_answer(in, pos, exchange);
        } else {
            r.offset = pos;
            const std::size_t start = pos;
            pos = in.take_to_mark(pos, r.frame, r.frame_omitted);
            r.name = "garbage";
            r.problems.push_back(number_text(pos - start) + " bytes outside any record");
        }
        in.release(pos);
        return r;
    }
};

TraceDecoder::TraceDecoder(std::istream& in) : state_(std::make_unique<State>(in)) {
    state_->held = state_->decode_one();
}

TraceDecoder::~TraceDecoder() = default;

bool TraceDecoder::next(TraceRecord& record) {
    State& s = *state_;
    if (!s.held) return false;
    std::optional<TraceRecord> following = s.decode_one();
    if (!following && s.exchange.answer_pending) {
        s.held->problems.push_back("the trace ends before the answer");
        s.exchange.answer_pending = false;
    }
    record = std::move(*s.held);
    s.held = std::move(following);
    return true;
}

bool TraceDecoder::read_failed() const { return state_->in.read_failed(); }

Trace trace_decode(std::span<const uint8_t> bytes) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    TraceDecoder decoder(in);
    Trace trace;
    TraceRecord r;
    while (decoder.next(r)) trace.records.push_back(std::move(r));
    return trace;
}

std::string trace_format_record(std::size_t number, const TraceRecord& r) {
    char head[16];
    std::snprintf(head, sizeof head, "%4zu ", number);
    std::string hex;
    if (!r.noise.empty()) hex = "[" + shortened_hex(r.noise) + "]";
    const std::string frame_hex =
        r.kind == RecordKind::garbage || r.frame_omitted != 0 || r.shape == FrameShape::redacted
            ? shortened_hex(r.frame, r.frame_omitted)
                                                              : hex_text(r.frame, " ");
    if (!frame_hex.empty()) hex += (hex.empty() ? "" : " ") + frame_hex;
    if (hex.empty()) hex = "(none)";
    if (hex.size() < kHexColumn) hex.resize(kHexColumn, ' ');

    std::string line = std::string(head) + kDirections[static_cast<int>(r.kind)] + " " + hex + "  " + r.name;
    for (const Field& field : r.fields) line += " " + field.name + "=" + field.value;
    std::vector<std::string> tail;
    if (const std::string bcc = bcc_text(r); !bcc.empty()) tail.push_back(bcc);
    tail.insert(tail.end(), r.notes.begin(), r.notes.end());
    if (!r.trailing.empty()) tail.push_back("after it: " + shortened_hex(r.trailing, r.trailing_omitted));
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
