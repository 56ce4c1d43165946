// enterdebug and the trace records.
//
// A trace file is a sequence of records with no header: the mark "\r\ns:"
// and a request frame as written to the port, or the mark "\r\nr:" and every
// byte read for the answer, noise before the start byte included. Output is
// buffered; the frame and the marks go as blocks, each byte read as one
// single-byte write, so tracing costs little next to the line.
//
// Keys never reach the file. Each command declares the secret bytes of its
// request and of its answer (the protocol catalogue says where the keys of
// a load-key request, a trailer write and a trailer read lie), and the
// exchange hands them on. In a request those bytes are written as zero, and
// so is the BCC of a frame that holds any, since it is the XOR of the keys
// with bytes that are shown; every other byte is written as sent, so the
// frame stays recognisable.
//
// An answer is masked by what the exchange is, never by what the line
// delivered: a damaged LEN byte, a stray start byte or the rest of a cut
// answer arriving with the next attempt would each move the keys away from
// where a LEN-driven mask looks, and a key byte can itself look like a
// start byte followed by LEN and status. So in an exchange whose answer may
// hold secrets, every byte received is written as 00: noise, leftovers and
// answers that did not validate keep only their count, and an answer that
// validated shows its start, LEN and status bytes, when its LEN is one the
// command's answer can have. The record of such an attempt is written when
// the attempt ends, since only then is it known whether it validated.
//
// What such an exchange leaves on the line (a late answer, a resent one, the
// rest of a cut one) is read by the line's confirmation before the next
// request (transport/exchange.cpp), whose record holds every byte it read
// as 00 but its own answer: so it never reaches the trace either.
//
// On POSIX the file is created readable and writable by its owner only.
#include "core/trace.h"

#include <cstdio>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "platform/files.h"
#include "protocol/frame.h"


namespace icrw {

namespace {

using protocol::kAnswerMark;
using protocol::kMarkSize;
using protocol::kRequestMark;

bool tracing() {
    const ReaderContext& ctx = context();
    return ctx.trace_flag != 0 && ctx.trace_file != nullptr;
}

}  // namespace

void trace_request_mark() {
    if (tracing()) std::fwrite(kRequestMark, 1, kMarkSize, context().trace_file);
}

void trace_request_frame(const uint8_t* frame, std::size_t n, const protocol::SecretRanges& secret) {
    if (!tracing()) return;
    std::FILE* f = context().trace_file;
    if (secret.empty()) {
        std::fwrite(frame, 1, n, f);
    } else {
        // Masked byte by byte into the file's buffer: no copy of the keys
        // is made on the way.
        const std::size_t len = n > protocol::kLenOffset ? frame[protocol::kLenOffset] : 0;
        for (std::size_t i = 0; i < n; ++i)
            std::fputc(protocol::is_secret_byte(secret, i, len) ? 0 : frame[i], f);
    }
    std::fwrite(kAnswerMark, 1, kMarkSize, f);
}

void trace_answer_byte(uint8_t byte) {
    if (tracing()) std::fputc(byte, context().trace_file);
}

namespace {

// Whether the three shown bytes of a validated answer may be written: its
// LEN must be that of a status-only answer or of the command's full one,
// so that no other LEN (which could be a key byte after a byte that only
// looked like a start byte) is ever shown.
bool shows_head(const uint8_t* validated, const protocol::Secrets& secrets) {
    if (validated == nullptr) return false;
    const std::size_t len = validated[protocol::kLenOffset];
    return len == 1 || len == secrets.answer_data_size + 1;
}

void write_zeros(std::FILE* f, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) std::fputc(0, f);
}

}  // namespace

void trace_answer_redacted(std::size_t received, const uint8_t* validated, const protocol::Secrets& secrets) {
    if (!tracing()) return;
    std::FILE* f = context().trace_file;
    if (!shows_head(validated, secrets)) {
        write_zeros(f, received);
        return;
    }
    // The validated answer is the last LEN + 4 bytes of the attempt.
    const std::size_t frame_size = validated[protocol::kLenOffset] + protocol::kFrameOverhead;
    write_zeros(f, received - frame_size);
    for (std::size_t i = 0; i < protocol::kDataOffset; ++i) std::fputc(validated[i], f);
    write_zeros(f, frame_size - protocol::kDataOffset);
}

void trace_answer_counted(std::size_t received, const uint8_t* validated) {
    if (!tracing()) return;
    std::FILE* f = context().trace_file;
    if (validated == nullptr) {
        write_zeros(f, received);
        return;
    }
    const std::size_t frame_size = validated[protocol::kLenOffset] + protocol::kFrameOverhead;
    write_zeros(f, received - frame_size);
    std::fwrite(validated, 1, frame_size - 1, f);
    std::fputc(protocol::kEndByte, f);
}

void trace_close() {
    ReaderContext& ctx = context();
    ctx.trace_flag = 0;
    if (ctx.trace_file != nullptr) {
        std::fclose(ctx.trace_file);
        ctx.trace_file = nullptr;
    }
}

}  // namespace icrw

extern "C" int32_t ICRW_CALL enterdebug(const char* path, int32_t on) {
    const icrw::ExportCall call;
    using namespace icrw;
    ReaderContext& ctx = context();
    if (on == 0) {
        trace_close();
        return report_status(ST_OK);
    }
    if (path == nullptr) return report_status(ST_PARAM1);
    if (const int32_t refused = session_refusal(ST_TRACE_OPEN)) return report_status(refused);
    trace_close();
    ctx.trace_file = platform_open_trace_file(path);
    if (ctx.trace_file == nullptr) return report_status(ST_TRACE_OPEN);
    ctx.trace_flag = 1;
    return report_status(ST_OK);
}
