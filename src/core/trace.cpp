// enterdebug and the trace records.
//
// A trace file is a sequence of records with no header: the mark "\r\ns:"
// and a request frame as written to the port, or the mark "\r\nr:" and every
// byte read for the answer, noise before the start byte included. Output is
// buffered; the frame and the marks go as blocks, each byte read as one
// single-byte write, so tracing costs little next to the line.
//
// Keys never reach the file: in a load-key request and in a block write to
// a sector trailer the key bytes are written as zero. Every other byte, the
// BCC included, is written as sent, so the frame stays recognisable. On
// POSIX the file is created readable and writable by its owner only.
#include "core/trace.h"

#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "platform/files.h"


namespace icrw {

namespace {

constexpr char kRequestMark[] = "\r\ns:";
constexpr char kAnswerMark[] = "\r\nr:";
constexpr std::size_t kMarkSize = 4;

constexpr uint8_t kLoadKeyCommand = 0x34;
constexpr uint8_t kWriteBlockCommand = 0x33;
// Frame offsets: start, LEN, command, then the data from offset 3.
constexpr std::size_t kLoadKeyFrameSize = 13;      // 60 09 34 mode number key[6] BCC 03
constexpr std::size_t kKeyOffset = 5;               // key bytes of a load-key request
constexpr std::size_t kWriteBlockFrameSize = 23;   // 60 13 33 mode block data[16] BCC 03
constexpr std::size_t kBlockNumberOffset = 4;
constexpr std::size_t kTrailerKeyAOffset = 5;       // block bytes 0..5
constexpr std::size_t kTrailerKeyBOffset = 15;      // block bytes 10..15
constexpr std::size_t kKeySize = 6;

bool tracing() {
    const ReaderContext& ctx = context();
    return ctx.trace_flag != 0 && ctx.trace_file != nullptr;
}

void redact(uint8_t* frame, std::size_t n) {
    if (n == kLoadKeyFrameSize && frame[2] == kLoadKeyCommand) {
        std::memset(frame + kKeyOffset, 0, kKeySize);
    } else if (n == kWriteBlockFrameSize && frame[2] == kWriteBlockCommand &&
               frame[kBlockNumberOffset] % 4 == 3) {
        std::memset(frame + kTrailerKeyAOffset, 0, kKeySize);
        std::memset(frame + kTrailerKeyBOffset, 0, kKeySize);
    }
}

}  // namespace

void trace_request_mark() {
    if (tracing()) std::fwrite(kRequestMark, 1, kMarkSize, context().trace_file);
}

void trace_request_frame(const uint8_t* frame, std::size_t n) {
    if (!tracing()) return;
    uint8_t copy[kSendBufferSize];
    if (n > sizeof copy) n = sizeof copy;
    std::memcpy(copy, frame, n);
    redact(copy, n);
    std::FILE* f = context().trace_file;
    std::fwrite(copy, 1, n, f);
    std::fwrite(kAnswerMark, 1, kMarkSize, f);
}

void trace_answer_byte(uint8_t byte) {
    if (tracing()) std::fputc(byte, context().trace_file);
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
    trace_close();
    ctx.trace_file = platform_open_trace_file(path);
    if (ctx.trace_file == nullptr) return report_status(ST_TRACE_OPEN);
    ctx.trace_flag = 1;
    return report_status(ST_OK);
}
