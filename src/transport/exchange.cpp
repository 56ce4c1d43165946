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

enum class Received { complete, cut, timed_out };

// Reads one answer into the buffer's answer, returning the number of bytes
// stored in `stored` (start byte through BCC when complete) and of all
// bytes read, noise included, in `received`. Each byte goes to the trace
// as it comes unless the answer may hold secrets (`redact`): the exchange
// then traces the attempt once it has ended.
Received receive_answer(ReaderContext& ctx, ExchangeBuffer& exchange, bool redact, std::size_t& stored,
                        std::size_t& received) {
    uint8_t* buffer = exchange.answer;
    std::size_t i = 0;
    received = 0;
    for (int reads = 0; reads < kMaxReadsPerAttempt; ++reads) {
        uint8_t byte = 0;
        if (ctx.port->read_byte(byte) != 1) {
            stored = i;
            return Received::timed_out;
        }
        ++received;
        if (!redact) trace_answer_byte(byte);
        if (i == 0 && byte != kStartByte) continue;
        buffer[i] = byte;
        // Once the status byte is in, LEN tells the port how many follow.
        if (i == protocol::kCodeOffset) ctx.port->expect_bytes(static_cast<std::size_t>(buffer[1]) + 1);
        // LEN is known from the second byte on.
        if (byte == kEndByte && i >= 2 && i == static_cast<std::size_t>(buffer[1]) + 3) {
            buffer[i] = 0;  // the end byte is not stored
            stored = i;
            return Received::complete;
        }
        ++i;
    }
    stored = i;
    return Received::cut;
}

// A complete answer whose BCC agrees; `frame` holds it from its start byte
// through its BCC.
bool validates(Received received, const uint8_t* frame, std::size_t stored) {
    return received == Received::complete && stored >= 2 && block_check(frame, stored - 1) == frame[stored - 1];
}

}  // namespace

int32_t exchange_frame(ExchangeBuffer& buffer, const protocol::Secrets& secrets) {
    ReaderContext& ctx = context();
    for (;;) {
        std::size_t frame_size = 0;
        if (!close_request(buffer, frame_size)) return rereport_status();
        if (ctx.port) ctx.port->purge(PurgeScope::buffers);
        trace_request_mark();
        if (!ctx.port || ctx.port->write(buffer.request, frame_size) != frame_size)
            return report_status(ST_WRITE_TIMEOUT);
        trace_request_frame(buffer.request, frame_size, secrets.request);

        const bool redact = !secrets.answer.empty();
        std::size_t stored = 0, received = 0;
        const Received outcome = receive_answer(ctx, buffer, redact, stored, received);
        const uint8_t* frame = buffer.answer;
        const bool valid = validates(outcome, frame, stored);
        if (redact) trace_answer_redacted(received, valid ? frame : nullptr, secrets);
        buffer.answer_size = stored;
        if (outcome == Received::timed_out) return report_status(ST_READ_TIMEOUT);
        ctx.port->purge(PurgeScope::buffers);

        if (stored > protocol::kCodeOffset && frame[protocol::kCodeOffset] == kRetryStatus) {
            if (++ctx.resend_counter >= kRetryLimit) return report_status(ST_RESEND_LIMIT);
            continue;
        }
        if (valid) {
            ctx.resend_counter = 0;
            ctx.nak_counter = 0;
            return report_status(ST_OK);
        }
        std::memcpy(buffer.request, kRepeatRequest.data(), kRepeatRequest.size());
        buffer.request_size = kRepeatRequest.size();
        if (++ctx.nak_counter >= kRetryLimit) return report_status(ST_NAK_LIMIT);
    }
}

}  // namespace icrw
