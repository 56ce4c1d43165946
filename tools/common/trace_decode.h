// Decoding the library's trace files.
//
// A trace is a run of records without header: "\r\ns:" and a request frame
// as written to the port, or "\r\nr:" and every byte read for the answer
// (noise before the start byte, then the frame, or what arrived of it before
// a time-out or the 256-read limit). Card data can contain the mark bytes, so
// records are split the way the library wrote them: a request by its LEN
// byte up to the answer mark, an answer by the library's own receive rule
// (start byte, LEN, end byte at LEN + 3), and only where a frame is broken
// does the decoder fall back to searching for the next mark. Anything the
// library could not have written is kept as a problem of the record; the
// decoder never fails on its input.
//
// The answer to a request whose answer may carry keys (a trailer read) is
// traced with every byte received as 00: noise, leftovers and answers that
// did not validate as a count of zeros, an answer that validated with its
// start, LEN and status bytes alone. The decoder reads such records as what
// they are and says that their bytes are redacted. So is what the line's
// confirmation (a reader-information request after an exchange that did not
// end clean) read past before its own answer: a count of 00 of any length.
//
// The decoder reads its input as a stream and keeps one record (and the
// bytes it looks ahead for the next mark): a record's frame, garbage or
// trailing bytes beyond kKeptBytes are counted, not kept, so memory stays
// bounded whatever the input's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/frame_catalogue.h"

namespace icrw::tool {

enum class RecordKind { request, answer, garbage };

enum class FrameShape {
    complete,     // start byte through end byte, LEN consistent
    incomplete,   // the answer stopped before its end byte (time-out)
    cut,          // 256 reads without a complete answer
    empty,        // no frame bytes at all (failed write, silent reader)
    malformed,    // a request that is not a frame, or bytes before any mark
    redacted,     // received bytes of a key-bearing answer, traced as a count of 00
};

enum class BccCheck { ok, bad, redacted, not_checked };

// The bytes of a frame, garbage or trailing run kept in a record; the
// library's frames are at most 259 bytes long.
inline constexpr std::size_t kKeptBytes = 4096;

struct TraceRecord {
    RecordKind kind = RecordKind::garbage;
    std::size_t offset = 0;           // file offset of the record's mark
    std::vector<uint8_t> noise;       // answer bytes skipped before the start byte
    std::vector<uint8_t> frame;       // the frame bytes, or what there is of them
    std::vector<uint8_t> trailing;    // bytes after a complete answer frame
    std::size_t frame_omitted = 0;    // bytes of the frame (or garbage) beyond kKeptBytes
    std::size_t trailing_omitted = 0; // trailing bytes beyond kKeptBytes
    FrameShape shape = FrameShape::malformed;
    BccCheck bcc = BccCheck::not_checked;
    uint8_t expected_bcc = 0;         // the XOR of the frame, when bcc is bad
    std::string name;                 // command name (request) or status name (answer)
    std::vector<Field> fields;
    std::vector<std::string> notes;     // what the record means in the exchange
    std::vector<std::string> problems;  // what the library could not have written
};

struct Trace {
    std::vector<TraceRecord> records;
    bool malformed() const;
};

// Decodes a stream record by record.
class TraceDecoder {
public:
    explicit TraceDecoder(std::istream& in);
    ~TraceDecoder();
    TraceDecoder(const TraceDecoder&) = delete;
    TraceDecoder& operator=(const TraceDecoder&) = delete;

    // The next record; false at the end of the input.
    bool next(TraceRecord& record);
    // Whether reading the input failed (not its end).
    bool read_failed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decodes bytes held in memory (for tests and small traces).
Trace trace_decode(std::span<const uint8_t> bytes);

// Names of the enumerations, as the JSON form of a trace uses them.
const char* trace_kind_name(RecordKind kind);     // "request", "answer", "garbage"
const char* trace_shape_name(FrameShape shape);   // "complete", "incomplete", ..., "redacted"
const char* trace_bcc_name(BccCheck bcc);         // "ok", "bad", "redacted", "not-checked"

// One line per record: number, direction, frame hex, name, fields, BCC,
// notes and problems.
std::string trace_format_record(std::size_t number, const TraceRecord& record);
std::string trace_format(const Trace& trace);

}  // namespace icrw::tool
