// Application files: file read, file write.
//
// The reader finds the file's sectors through the card's directory, so a
// file command loads key A of every sector the key options know.
#include <array>

#include "common/arguments.h"
#include "cli/commands.h"
#include "common/report.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "common/keys.h"

namespace icrw::tool {

namespace {

// Files: offsets below 4096 (one byte of block number); a read answer
// carries at most 15 blocks, a write request at most 246 bytes (245 with a
// two-byte file identifier).
constexpr int32_t kMaxFileOffset = ICRW_FILE_OFFSET_MAX;
constexpr int32_t kMaxReadSpan = ICRW_READFILE_COUNT_MAX;
constexpr int32_t kMaxWriteBytes = ICRW_WRITEFILE_COUNT_MAX;
// Two hex digits for each byte plus the terminating null, 481 characters in all.
constexpr std::size_t kFileTextSize = 2 * kMaxReadSpan + 1;

// Shared by both subcommands: count is set only for a read and data only for a write. The text
// fields hold what was typed until the prepare step replaces them with the result of hex_argument.
struct FileArgs {
    std::string app;
    std::string file;
    int32_t offset = 0;
    int32_t count = 0;
    std::string data;
    KeyOptions keys;
};

// Must run before either run function, because the length of FILE is what later picks the library
// call: 2 digits lead to the _h calls, 4 digits to the _x_h ones. Any other length is refused
// here, so the else branches there can take 4 for granted.
void prepare_file(FileArgs& a) {
    a.app = hex_argument(a.app, "APP", 4);
    if (a.file.size() != 2 && a.file.size() != 4)
        usage_failure("FILE must be 2 hex digits, or 4 for a two-byte file identifier: \"" + a.file + "\"");
    a.file = hex_argument(a.file, "FILE", a.file.size());
}

Report run_file_read(Connection& c, const FileArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    load_key_a_everywhere(keys);
    std::array<char, kFileTextSize> out{};
    if (a.file.size() == 2)
        check(readfile_h(a.app.c_str(), a.file.c_str(), a.offset, a.count, out.data()), "readfile_h");
    else
        check(readfile_x_h(a.app.c_str(), a.file.c_str(), a.offset, a.count, out.data()), "readfile_x_h");
    Report r;
    r.json = {{"serial", serial}, {"app", a.app}, {"file", a.file}, {"offset", a.offset}, {"data", out.data()}};
    r.text = "file " + a.app + "/" + a.file + " at " + std::to_string(a.offset) + ": " + grouped(out.data(), 8) + "\n";
    return r;
}

Report run_file_write(Connection& c, const FileArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    load_key_a_everywhere(keys);
    // The length handed to the library counts hex digits, not bytes: data "A1B2" gives 4.
    const auto hex_len = static_cast<int32_t>(a.data.size());
    if (a.file.size() == 2)
        check(writefile_h(a.app.c_str(), a.file.c_str(), a.offset, hex_len, a.data.c_str()), "writefile_h");
    else
        check(writefile_x_h(a.app.c_str(), a.file.c_str(), a.offset, hex_len, a.data.c_str()), "writefile_x_h");
    Report r;
    r.json = {{"serial", serial}, {"app", a.app}, {"file", a.file}, {"offset", a.offset}, {"data", a.data}};
    r.text = "file " + a.app + "/" + a.file + " at " + std::to_string(a.offset) + " written: " + grouped(a.data, 8) +
             "\n";
    return r;
}

}  // namespace

// The command callbacks run after this function has returned, so they hold the arguments and keys
// through shared pointers. The prepare callback fills both objects and the run callback reads
// them.
void register_file_commands(Registry& r) {
    const bool stdin_free = r.stdin_free();
    auto args = std::make_shared<FileArgs>();
    auto keys = std::make_shared<Keys>();
    Command& file = r.add("file", "read or write a file of an application");
    file.require_subcommand();
    Command& read = file.subcommand("read", "read COUNT bytes at OFFSET");
    Command& write = file.subcommand("write", "write HEX at OFFSET");
    for (Command* sub : {&read, &write}) {
        sub->option("APP", args->app, "application identifier, 4 hex digits").required();
        sub->option("FILE", args->file, "file identifier, 2 hex digits (4 for a two-byte one)").required();
        sub->option("OFFSET", args->offset, "byte offset in the file, 0 to 4095")
            .required()
            .check(whole_number(0, kMaxFileOffset));
        add_key_options(*sub, args->keys, "every sector (key A)");
    }
    read.option("COUNT", args->count, "number of bytes").required().check(whole_number(0, kMaxReadSpan));
    write.option("HEX", args->data, "the bytes as hex digits").required();
    r.on(read, "file read", [args, keys](Connection& c) { return run_file_read(c, *args, *keys); },
         [args, keys, stdin_free] {
             prepare_file(*args);
             // The ranges on OFFSET and COUNT can't express this limit, as it joins the two.
             // OFFSET 32 with COUNT 240 passes (0 + 240), OFFSET 33 with COUNT 240 is refused (1 +
             // 240), and OFFSET 4095 leaves room for 225 bytes (15 + 225).
             if (args->offset % static_cast<int32_t>(kBlockSize) + args->count > kMaxReadSpan)
                 usage_failure("one read covers at most 15 blocks: (OFFSET % 16) + COUNT must not pass 240");
             *keys = Keys::resolve(args->keys, stdin_free);
         });
    r.on(write, "file write", [args, keys](Connection& c) { return run_file_write(c, *args, *keys); },
         [args, keys, stdin_free] {
             prepare_file(*args);
             // Needs the FILE length already checked by prepare_file. The limit in digits becomes
             // 492 for a one-byte identifier and 490 for a two-byte one.
             const std::size_t max_bytes = kMaxWriteBytes - (args->file.size() == 4 ? 1 : 0);
             args->data = hex_argument(args->data, "HEX", 0, 2 * max_bytes);
             *keys = Keys::resolve(args->keys, stdin_free);
         });
}

}  // namespace icrw::tool
