// exchange_frame: request out, answer in, with the protocol's retries.
//
// A frame is 60 LEN CMD DATA... BCC 03, BCC the XOR of all bytes before it.
// The request comes as bytes in the caller's buffer, and the answer goes
// back as bytes into the same buffer: no text on the way.
// The answer is read one byte per read call: bytes before the start byte are
// noise and skipped, the end byte is recognised only at index LEN + 3, and
// at most 256 reads go into one attempt, so a reader that never stops
// sending still ends the attempt. The reader asks for the request again with
// status E0 (a resend); a damaged answer (BCC mismatch) makes the library
// send the repeat request 60 01 E0, asking the reader for its last answer.
// The fifth of either kind ends the exchange; an answer validates only
// when its end byte came at LEN + 3 and its BCC agrees, so an answer cut by
// the read limit is repeated even if its last byte happens to match.
//
// The trace is handed the secret bytes the command declared: those of its
// request for each request frame (the repeat request has no data for them
// to fall in). When the answer may hold secrets, every attempt of the
// exchange, the reader's repeat included, is traced as a count of zero
// bytes (core/trace.cpp), whatever arrived.
//
// Every answer belongs to its request. An answer names no request, so an
// answer that comes late (a slow reader, a retransmission, a device server
// replaying its buffer) would otherwise be taken for the next request's.
// An exchange that did not end clean (one request, and nothing read but
// its validated answer) therefore leaves the line unsure. The next exchange
// then sends the reader-information request, which changes nothing on the
// reader or the card, and reads until its full answer (LEN 07, status 01)
// has come, skipping and wiping every other frame: the reader answers in
// order, so everything older came before it. Answers of that shape still
// owed to earlier reader-information requests that timed out are counted
// off first. Only then does the request go out; when no such answer comes,
// the exchange fails with ST_READ_TIMEOUT and the line stays unsure. Answers are not sorted
// out by their LEN: shorter and longer answers than a command's full one
// are taken on purpose (docs/behaviour.md), so the LEN tells too little.
// The confirmation's record holds what it read past as a count of 00, and
// then its own answer (trace_answer_counted): what an exchange whose
// answer could hold keys left on the line never reaches the trace.
//
// A whole exchange ends within kExchangeBoundMs, however the line paces
// its bytes; the time-out path purges the port as every other path does,
// so no byte of a late answer stays buffered.
#include "transport/exchange.h"

#include <cstring>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "core/trace.h"

namespace icrw {

namespace {

using protocol::block_check;

// Closes the request frame in the buffer with its BCC and end byte; false
// (with ST_PARAM1 reported, nothing sent) for a request that is no frame's
// head: shorter than start byte, LEN and command byte, or longer than LEN
// can count.
bool close_request(ExchangeBuffer& buffer, std::size_t& frame_size) {
    const std::size_t n = buffer.request_size;
    if (n <= protocol::kCodeOffset || n + 2 > sizeof buffer.request) {
        report_status(ST_PARAM1);
        return false;
    }
    buffer.request[n] = block_check(buffer.request, n);
    buffer.request[n + 1] = kEndByte;
    frame_size = n + 2;
    return true;
}

enum class Received { complete, cut, timed_out, over_bound };

// The clock of the whole bound, in milliseconds.
std::function<int64_t()>& clock_override() {
    static std::function<int64_t()> clock;
    return clock;
}

int64_t now_ms() {
    if (const auto& clock = clock_override()) return clock();
    // Tested before every byte read: the cheap clock, whose tick is nothing
    // next to the bound.
    return static_cast<int64_t>(coarse_monotonic_ms());
}

class ExchangeBound {
public:
    ExchangeBound() : end_(now_ms() + kExchangeBoundMs) {}
    bool passed() const { return now_ms() >= end_; }

private:
    int64_t end_;
};

// Which frames one read takes as its answer. A validated frame that does
// not fit is skipped; a complete frame with a wrong BCC ends the attempt
// (the repeat request follows), unless `skip_damaged`.
struct AnswerRule {
    std::size_t exact_len = 0;  // 0: any LEN
    int status = -1;            // -1: any status byte
    bool skip_damaged = false;
    int max_reads = kMaxReadsPerAttempt;
};

// A complete answer whose BCC agrees; `frame` holds it from its start byte
// through its BCC.
bool validates(Received received, const uint8_t* frame, std::size_t stored) {
    return received == Received::complete && stored >= 2 && block_check(frame, stored - 1) == frame[stored - 1];
}

bool fits(const AnswerRule& rule, const uint8_t* frame) {
    const std::size_t len = frame[protocol::kLenOffset];
    if (rule.exact_len != 0 && len != rule.exact_len) return false;
    return rule.status < 0 || frame[protocol::kCodeOffset] == rule.status;
}

// What one read left: the bytes stored (start byte through BCC when
// complete), all bytes read (noise and skipped frames included), and
// whether anything but the answer itself was read.
struct Reception {
    Received outcome = Received::timed_out;
    std::size_t stored = 0;
    std::size_t received = 0;
    bool extra = false;
    // Damaged frames skipped whose LEN is the rule's exact one: answers of
    // that shape that have come, though unreadable.
    int lookalikes = 0;
    // The read ended at a resend request (status E0), under a rule with an
    // exact LEN, which would otherwise skip it.
    bool resend_asked = false;
};

// Reads one answer into the buffer's answer. Each byte goes to the trace as
// it comes unless `defer_trace` (the answer may hold secrets, or it is the
// line's confirmation): the caller then traces the attempt once it has
// ended.
Reception receive_answer(ReaderContext& ctx, ExchangeBuffer& exchange, const AnswerRule& rule, bool defer_trace,
                         const ExchangeBound& bound) {
    uint8_t* buffer = exchange.answer;
    Reception r;
    r.outcome = Received::cut;  // unless a read ends it first
    std::size_t i = 0;
    for (int reads = 0; reads < rule.max_reads; ++reads) {
        uint8_t byte = 0;
        if (bound.passed()) {
            r.outcome = Received::over_bound;
            break;
        }
        if (ctx.port->read_byte(byte) != 1) {
            r.outcome = Received::timed_out;
            break;
        }
        ++r.received;
        if (!defer_trace) trace_answer_byte(byte);
        if (i == 0 && byte != kStartByte) {
            r.extra = true;
            continue;
        }
        buffer[i] = byte;
        // Once the status byte is in, LEN tells the port how many follow.
        if (i == protocol::kCodeOffset) ctx.port->expect_bytes(static_cast<std::size_t>(buffer[1]) + 1);
        // LEN is known from the second byte on.
        if (byte == kEndByte && i >= 2 && i == static_cast<std::size_t>(buffer[1]) + 3) {
            buffer[i] = 0;  // the end byte is not stored
            const bool valid = validates(Received::complete, buffer, i);
            r.resend_asked = valid && rule.exact_len != 0 && buffer[1] == 1 && buffer[2] == kRetryStatus;
            if (r.resend_asked || (valid ? fits(rule, buffer) : !rule.skip_damaged)) {
                r.outcome = Received::complete;
                r.stored = i;
                return r;
            }
            // Not this request's answer: gone, and reading goes on.
            if (!valid && rule.exact_len != 0 && buffer[1] == rule.exact_len) ++r.lookalikes;
            port_clear(buffer, i + 1);
            r.extra = true;
            i = 0;
            continue;
        }
        // A frame whose end byte did not come at LEN + 3 ends there when
        // damaged frames are skipped, so that a long read never stores
        // more than one frame.
        if (rule.skip_damaged && i >= 2 && i >= static_cast<std::size_t>(buffer[1]) + 3) {
            if (rule.exact_len != 0 && buffer[1] == rule.exact_len) ++r.lookalikes;
            port_clear(buffer, i + 1);
            r.extra = true;
            i = 0;
            continue;
        }
        ++i;
    }
    r.stored = i;
    r.extra = true;
    return r;
}

// Ends the time-out, a read past the bound included: nothing read stays in
// the port.
// A network line whose connection was reset or ended is a link that
// failed, not a reader that fell silent: its own status, the system's error
// recorded beside it by the port.
int32_t line_status(const ReaderContext& ctx, int32_t status) {
    return ctx.port && ctx.port->link_lost() ? ST_LINK_LOST : status;
}

int32_t end_without_answer(ReaderContext& ctx, int32_t status) {
    ctx.port->purge(PurgeScope::buffers);
    return report_status(line_status(ctx, status));
}

// ---- the line's confirmation -------------------------------------------------

constexpr std::array<uint8_t, 3> kConfirmBody{kStartByte, 1, protocol::code::kReaderInfo};
constexpr std::array<uint8_t, 5> kConfirmFrame{kConfirmBody[0], kConfirmBody[1], kConfirmBody[2],
                                               block_check(kConfirmBody.data(), kConfirmBody.size()), kEndByte};
// The reader information's full answer: the only frame taken as the
// confirmation's. Reading may pass every answer an exchange can be owed.
constexpr std::size_t kConfirmLen =
    protocol::answer_field_size(protocol::code::kReaderInfo, "info") + 1;
constexpr int kConfirmReads = 2 * kRetryLimit * kMaxReadsPerAttempt;

// Whether an attempt that timed out had begun to receive a frame of the
// reader information's LEN: that answer has come, cut, and is owed no more.
bool info_answer_begun(const ExchangeBuffer& buffer, const Reception& r) {
    return r.stored > protocol::kLenOffset && buffer.answer[protocol::kLenOffset] == kConfirmLen;
}

bool send_confirmation(ReaderContext& ctx) {
    trace_request_mark();
    if (ctx.port->write(kConfirmFrame.data(), kConfirmFrame.size()) != kConfirmFrame.size()) return false;
    trace_request_frame(kConfirmFrame.data(), kConfirmFrame.size(), {});
    return true;
}

// Confirms the line before a request: 0 when the reader's answer to the
// confirmation has come, else the status the exchange fails with. Nothing
// is purged first: what has arrived is read and skipped like what is still
// coming. Reader-information answers still owed (`info_answers_owed`) come
// before the confirmation's and are counted off first, damaged or cut ones
// included (they have come); the line is clear once the confirmation's own
// has come. A resend request (E0) is taken as the answer to the
// confirmation, which goes out again (at most kRetryLimit times), its
// answer then owed as well. When the confirmation's answer does not come,
// what is still owed is kept for the next one.
int32_t confirm_line(ReaderContext& ctx, ExchangeBuffer& buffer, const ExchangeBound& bound) {
    if (!send_confirmation(ctx)) {
        ctx.port->purge(PurgeScope::buffers);
        return ST_WRITE_TIMEOUT;
    }
    const AnswerRule rule{.exact_len = kConfirmLen, .status = protocol::status::kOk, .skip_damaged = true,
                          .max_reads = kConfirmReads};
    int32_t needed = ctx.info_answers_owed + 1, seen = 0, resends = 0;
    Reception r;
    for (;;) {
        r = receive_answer(ctx, buffer, rule, true, bound);
        const bool answered = r.outcome == Received::complete;
        seen += r.lookalikes + (answered ? 1 : 0);
        const bool own = answered && !r.resend_asked && seen >= needed;
        // What it read past is traced as its count, whatever the line
        // held; only the confirmation's own answer is shown.
        trace_answer_counted(r.received, own ? buffer.answer : nullptr);
        if (!answered || own) break;
        if (r.resend_asked) {
            if (++resends >= kRetryLimit || !send_confirmation(ctx)) break;
            ++needed;
        }
    }
    if (r.outcome != Received::complete && info_answer_begun(buffer, r)) ++seen;
    ctx.port->purge(PurgeScope::buffers);
    port_clear(buffer.answer, sizeof buffer.answer);
    if (seen < needed || r.resend_asked) {
        ctx.info_answers_owed = needed - seen > 0 ? needed - seen : 0;
        return ST_READ_TIMEOUT;
    }
    ctx.info_answers_owed = 0;
    ctx.line_unsure = false;
    return 0;
}

// Records how the exchange ended for the next one.
void note_line(ReaderContext& ctx, bool clean) {
    if (!clean) ctx.line_unsure = true;
}

}  // namespace

void line_forget() {
    ReaderContext& ctx = context();
    ctx.line_unsure = false;
    ctx.info_answers_owed = 0;
}

void exchange_set_clock(std::function<int64_t()> clock) { clock_override() = std::move(clock); }

int32_t exchange_frame(ExchangeBuffer& buffer, const protocol::Secrets& secrets) {
    ReaderContext& ctx = context();
    const ExchangeBound bound;
    const bool keys = !secrets.answer.empty();
    if (ctx.port && ctx.line_unsure) {
        if (const int32_t failed = confirm_line(ctx, buffer, bound)) return report_status(line_status(ctx, failed));
    }
    const AnswerRule rule;
    bool first = true, clean = true, info_request = false;
    for (;;) {
        std::size_t frame_size = 0;
        if (!close_request(buffer, frame_size)) return rereport_status();
        // A reader-information request, and so its repeats, is answered
        // like the confirmation: its late answers are counted.
        if (first) info_request = buffer.request[protocol::kCodeOffset] == protocol::code::kReaderInfo;
        else clean = false;
        first = false;
        if (ctx.port) ctx.port->purge(PurgeScope::buffers);
        trace_request_mark();
        if (!ctx.port || ctx.port->write(buffer.request, frame_size) != frame_size) {
            note_line(ctx, false);
            return report_status(line_status(ctx, ST_WRITE_TIMEOUT));
        }
        trace_request_frame(buffer.request, frame_size, secrets.request);

        const bool defer_trace = keys;
        const Reception r = receive_answer(ctx, buffer, rule, defer_trace, bound);
        const std::size_t stored = r.stored;
        const uint8_t* frame = buffer.answer;
        const bool valid = validates(r.outcome, frame, stored);
        if (defer_trace) trace_answer_redacted(r.received, valid ? frame : nullptr, secrets);
        buffer.answer_size = stored;
        clean = clean && valid && !r.extra;
        if (r.outcome == Received::timed_out || r.outcome == Received::over_bound) {
            note_line(ctx, false);
            if (info_request && !info_answer_begun(buffer, r)) ++ctx.info_answers_owed;
            return end_without_answer(ctx, ST_READ_TIMEOUT);
        }
        ctx.port->purge(PurgeScope::buffers);

        if (stored > protocol::kCodeOffset && frame[protocol::kCodeOffset] == kRetryStatus) {
            if (++ctx.resend_counter >= kRetryLimit) {
                note_line(ctx, false);
                return report_status(ST_RESEND_LIMIT);
            }
            continue;
        }
        if (valid) {
            ctx.resend_counter = 0;
            ctx.nak_counter = 0;
            note_line(ctx, clean);
            return report_status(ST_OK);
        }
        std::memcpy(buffer.request, kRepeatRequest.data(), kRepeatRequest.size());
        buffer.request_size = kRepeatRequest.size();
        if (++ctx.nak_counter >= kRetryLimit) {
            note_line(ctx, false);
            return report_status(ST_NAK_LIMIT);
        }
    }
}

}  // namespace icrw
