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
// exchange hands them on: those bytes are written as zero, and so is the
// BCC of a frame that holds any, since it is the XOR of the keys with bytes
// that are shown. Every other byte is written as sent, so the frame stays
// recognisable. On POSIX the file is created readable and writable by its
// owner only.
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

void trace_answer_noise(uint8_t byte) {
    if (tracing()) std::fputc(byte, context().trace_file);
}

void trace_answer_byte(uint8_t byte, std::size_t index, std::size_t len, const protocol::SecretRanges& secret) {
    if (tracing()) std::fputc(protocol::is_secret_byte(secret, index, len) ? 0 : byte, context().trace_file);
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
