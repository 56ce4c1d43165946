// Decoding a trace file: trace FILE (or - for standard input).
//
// The decoder reads the trace as a stream and hands over one record at a
// time, which is printed at once, so memory stays bounded by one record
// whatever the length of the input. Only a regular file or standard input
// is read: a FIFO without a writer would block forever, and a device or a
// directory is no trace.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "common/arguments.h"
#include "cli/commands.h"
#include "common/report.h"
#include "common/platform.h"
#include "common/text_encoding.h"
#include "common/trace_decode.h"

namespace icrw::tool {

namespace {

Json record_json(const TraceRecord& rec) {
    Json fields = Json::object();
    for (const Field& f : rec.fields) fields[f.name] = f.value;
    Json j = {{"direction", trace_kind_name(rec.kind)},
              {"offset", rec.offset},
              {"frame", hex_text(rec.frame)},
              {"shape", trace_shape_name(rec.shape)},
              {"name", rec.name},
              {"fields", fields},
              {"bcc", trace_bcc_name(rec.bcc)}};
    if (!rec.noise.empty()) j["noise"] = hex_text(rec.noise);
    j["notes"] = rec.notes;
    j["problems"] = rec.problems;
    return j;
}

struct TraceArgs {
    std::string path;
};

void prepare_trace(const TraceArgs& a, bool stdin_free) {
    if (a.path == "-") {
        if (!stdin_free) usage_failure("trace - cannot read standard input here: it holds the commands");
        return;
    }
    switch (input_kind(a.path)) {
        case InputKind::regular: return;
        case InputKind::missing: usage_failure("cannot read the trace file " + a.path + ": no such file");
        case InputKind::directory: usage_failure("cannot read the trace file " + a.path + ": it is a directory");
        case InputKind::other:
            usage_failure("the trace " + a.path + " is not a regular file (a FIFO or a device): give a file or - for standard input");
    }
}

void write_out(const std::string& utf8) {
    static const std::string charset = terminal_charset();
    const std::string text = utf8_to(utf8, charset);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Prints each record as it is decoded: text lines, or the records of one
// JSON object written piece by piece. The report then carries only the
// summary, which main prints last.
Report run_trace(const TraceArgs& a, bool json) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (a.path == "-") binary_stdin();
    if (a.path != "-") {
        file.open(a.path, std::ios::binary);
        if (!file) usage_failure("cannot read the trace file " + a.path);
        in = &file;
    }
    TraceDecoder decoder(*in);
    TraceRecord rec;
    std::size_t count = 0;
    std::size_t malformed = 0;
    if (json) write_out("{\"command\":\"trace\",\"records\":[");
    while (decoder.next(rec)) {
        ++count;
        if (!rec.problems.empty()) ++malformed;
        if (json)
            write_out((count > 1 ? "," : "") + json_text(record_json(rec)));
        else
            write_out(trace_format_record(count, rec) + "\n");
    }
    if (decoder.read_failed()) usage_failure("cannot read the trace file " + a.path);
    Report r;
    // A file the library could not have written is a failed decode.
    if (malformed != 0) r.exit_code = kExitFailure;
    if (json) {
        Json tail = {{"file", a.path}, {"count", count}, {"malformed", malformed}, {"ok", malformed == 0}};
        if (malformed != 0) tail["exit"] = kExitFailure;
        write_out("]," + json_text(tail).substr(1) + "\n");
        r.printed = true;
        return r;
    }
    r.text = std::to_string(count) + " records";
    if (malformed != 0) r.text += ", " + std::to_string(malformed) + " malformed";
    r.text += "\n";
    return r;
}

}  // namespace

void register_trace_commands(Registry& r) {
    const bool stdin_free = r.stdin_free();
    auto args = std::make_shared<TraceArgs>();
    Command& trace = r.add("trace", "decode a trace file");
    trace.option("FILE", args->path, "trace file written with --trace, or - for standard input")
        .required()
        .check(not_empty("a file name"));
    r.on(trace, "trace", [args, o = &r.options](Connection&) { return run_trace(*args, o->json); },
         [args, stdin_free] { prepare_trace(*args, stdin_free); });
}

}  // namespace icrw::tool
