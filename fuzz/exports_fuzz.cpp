// Fuzz target: every export called with hostile arguments against
// arbitrary answers.
//
// Arguments come from palettes of what goes wrong in callers: null
// pointers, empty texts, hex texts one character off every limit or far
// beyond it, texts of arbitrary bytes, and integers at and around every
// range edge, INT32_MIN and INT32_MAX included. Outputs are null or exactly
// the size the interface documents for the arguments given, so a write past
// that size is an AddressSanitizer report. The port checks every frame's
// LEN byte. Every result is 0, 1 or -1 (except the few exports whose
// result is a value), and the retry counters are 0 after every call.
//
// Two limits keep the run fast: a beep that would make the library wait is
// sent with count 0, and the trace is switched on only into a file of a
// private temporary folder (or a folder that does not exist).
//
// Input: a flags byte (bit 0: no port open at the start), then calls: a
// selector byte naming the export, the bytes its arguments take, and one
// answer record per frame it writes (see FuzzPort).
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "icrw/icrw.h"
#include "icrw/icrw_posix.h"

using namespace icrw::fuzz;

namespace {

constexpr int32_t kIntegers[] = {
    0, 1, 2, 3, -1, 4, 7, 10, 11, 15, 16, 17, 48, 49, 62, 63, 64, 255, 256, 257,
    240, 241, 225, 245, 246, 247, 252, 253, 490, 491, 492, 493, 494, 499, 500, 501,
    504, 505, 510, 512, 513, 1024, 4095, 4096, 5999, 6000, 6001, 9600, 19200, 38400, 115200,
    0x7FFFFFFF, -0x7FFFFFFF - 1, -2, -16, -4096, 0x10000, 0x7FFFFFF0};
constexpr std::size_t kIntegerCount = sizeof kIntegers / sizeof kIntegers[0];

// Lengths of generated hex texts: every documented length and its
// neighbours, and texts beyond every buffer.
constexpr std::size_t kTextLengths[] = {0, 1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 31, 32, 33, 255, 256,
                                        257, 258, 489, 490, 491, 492, 493, 503, 504, 505, 506, 509,
                                        510, 511, 512, 513, 1023, 1024, 1025, 1100, 2048};
constexpr std::size_t kTextLengthCount = sizeof kTextLengths / sizeof kTextLengths[0];

constexpr std::size_t kMaxDocumentedCount = 4096;

int32_t any_int(Input& in) {
    const uint8_t s = in.byte();
    if (s < kIntegerCount) return kIntegers[s];
    if (s < 0xF0) return static_cast<int32_t>(s) - static_cast<int32_t>(kIntegerCount);
    return in.int32();
}

// Null, a hex text of a palette length, or a text of raw bytes.
Buffer any_text(Input& in) {
    const uint8_t s = in.byte();
    switch (s % 4) {
        case 0: return Buffer::null();
        case 1: {
            const std::size_t length = kTextLengths[in.byte() % kTextLengthCount];
            std::string text(length, '0');
            for (std::size_t i = 0; i < length; ++i) text[i] = "0123456789abcdefABCDEF"[(i + s) % 22];
            return Buffer::text(text);
        }
        case 2: {
            const std::string raw = in.bytes(in.byte());
            return Buffer::text(raw.substr(0, std::strlen(raw.c_str())));
        }
        default: return Buffer::text(std::string(s / 4 * 9, 'F'));
    }
}

// Null, or raw bytes that a byte form reads: exactly `size` of them.
Buffer any_bytes(Input& in, std::size_t size) {
    if (in.byte() % 4 == 0) return Buffer::null();
    std::string bytes = in.bytes(size);
    bytes.resize(size, '\x00');
    return Buffer::bytes(bytes);
}

// A NUL-terminated byte string of arbitrary length (an APDU of a byte form).
Buffer any_apdu(Input& in) {
    const uint8_t s = in.byte();
    if (s % 4 == 0) return Buffer::null();
    if (s % 4 == 1) return Buffer::text(std::string(kTextLengths[in.byte() % kTextLengthCount], '\x7F'));
    const std::string raw = in.bytes(in.byte());
    return Buffer::text(raw.substr(0, std::strlen(raw.c_str())));
}

// Null, or exactly the documented size.
Buffer any_out(Input& in, std::size_t documented) {
    return in.byte() % 8 == 0 ? Buffer::null() : Buffer(documented);
}

// The documented size for a count argument: n + extra bytes for a count
// the interface can take, one byte otherwise (a refused call writes none).
std::size_t documented_for(int32_t count, std::size_t per_unit, std::size_t extra) {
    if (count < 0 || static_cast<std::size_t>(count) > kMaxDocumentedCount) return 1;
    return static_cast<std::size_t>(count) * per_unit + extra;
}

std::size_t text_length(const Buffer& text) { return text.is_null() ? 0 : std::strlen(text.chars()); }

// A conversion of an integer into an output of its documented size.
template <typename Value, typename Out>
void from_integer(Input& in, int32_t (*convert)(Value, Out*), std::size_t documented) {
    const auto value = static_cast<Value>(any_int(in));
    Buffer out = any_out(in, documented);
    check_result(convert(value, reinterpret_cast<Out*>(out.chars())));
}

// A conversion of a text into a 32-bit integer.
template <typename Out>
void from_text(Input& in, int32_t (*convert)(const char*, Out*)) {
    const Buffer text = any_text(in);
    Buffer out = any_out(in, sizeof(Out));
    check_result(convert(text.chars(), reinterpret_cast<Out*>(out.chars())));
}

// The key and block commands: a key mode, a number (key, block or
// sector), then raw bytes of a fixed size or a hex text.
void two_ints_bytes(Input& in, int32_t (*command)(int32_t, int32_t, const unsigned char*), std::size_t size) {
    const int32_t mode = any_int(in), number = any_int(in);
    const Buffer data = any_bytes(in, size);
    check_result(command(mode, number, data.uchars()));
}

void two_ints_text(Input& in, int32_t (*command)(int32_t, int32_t, const char*)) {
    const int32_t mode = any_int(in), number = any_int(in);
    const Buffer data = any_text(in);
    check_result(command(mode, number, data.chars()));
}

using ReadFileBytes = int32_t (*)(const char*, const char*, int32_t, int32_t, unsigned char*);
using ReadFileText = int32_t (*)(const char*, const char*, int32_t, int32_t, char*);
using WriteFileBytes = int32_t (*)(const char*, const char*, int32_t, int32_t, const unsigned char*);
using WriteFileText = int32_t (*)(const char*, const char*, int32_t, int32_t, const char*);

void read_file_bytes(Input& in, ReadFileBytes read) {
    const Buffer app = any_text(in), file = any_text(in);
    const int32_t offset = any_int(in), count = any_int(in);
    Buffer out = any_out(in, documented_for(count, 1, 1));
    check_result(read(app.chars(), file.chars(), offset, count, out.uchars()));
}

void read_file_text(Input& in, ReadFileText read) {
    const Buffer app = any_text(in), file = any_text(in);
    const int32_t offset = any_int(in), count = any_int(in);
    Buffer out = any_out(in, documented_for(count, 2, 1));
    check_result(read(app.chars(), file.chars(), offset, count, out.chars()));
    out.check_text_or_untouched("the file text is terminated within 2 * count + 1");
}

void write_file_bytes(Input& in, WriteFileBytes write) {
    const Buffer app = any_text(in), file = any_text(in);
    const int32_t offset = any_int(in), count = any_int(in);
    const Buffer data = any_bytes(in, documented_for(count, 1, 0));
    check_result(write(app.chars(), file.chars(), offset, count, data.uchars()));
}

void write_file_text(Input& in, WriteFileText write) {
    const Buffer app = any_text(in), file = any_text(in);
    const int32_t offset = any_int(in), hex_len = any_int(in);
    const Buffer data = any_text(in);
    check_result(write(app.chars(), file.chars(), offset, hex_len, data.chars()));
}

// decrement and increment: identifiers, an amount, 9 bytes of text out.
void value_change(Input& in, int32_t (*change)(const char*, const char*, int32_t, char*)) {
    const Buffer app = any_text(in), file = any_text(in);
    const int32_t amount = any_int(in);
    Buffer out = any_out(in, 9);
    check_result(change(app.chars(), file.chars(), amount, out.chars()));
    out.check_text_or_untouched("the value text is terminated within 9 bytes");
}

// The purse commands that return a value: by key mode and sector, or by
// application and file, then an amount or option, and the value out.
void purse_by_sector(Input& in, int32_t (*command)(int32_t, int32_t, int32_t, int32_t*)) {
    const int32_t mode = any_int(in), sector = any_int(in), value = any_int(in);
    Buffer out = any_out(in, sizeof(int32_t));
    check_result(command(mode, sector, value, out.int32s()));
}

void purse_by_file(Input& in, int32_t (*command)(const char*, const char*, int32_t, int32_t*)) {
    const Buffer app = any_text(in), file = any_text(in);
    const int32_t value = any_int(in);
    Buffer out = any_out(in, sizeof(int32_t));
    check_result(command(app.chars(), file.chars(), value, out.int32s()));
}

// The pass-through pairs: an APDU in, the response out.
void apdu_bytes(Input& in, int32_t (*command)(const unsigned char*, unsigned char*)) {
    const Buffer apdu = any_apdu(in);
    Buffer out = any_out(in, 253);
    check_result(command(apdu.uchars(), out.uchars()));
}

void apdu_text(Input& in, int32_t (*command)(const char*, char*)) {
    const Buffer apdu = any_text(in);
    Buffer out = any_out(in, 505);
    check_result(command(apdu.chars(), out.chars()));
    out.check_text_or_untouched("the response text is terminated within 505 bytes");
}

// Commands whose one argument is an output of a fixed documented size.
void bytes_out(Input& in, int32_t (*command)(unsigned char*), std::size_t documented) {
    Buffer out = any_out(in, documented);
    check_result(command(out.uchars()));
}

void text_out(Input& in, int32_t (*command)(char*), std::size_t documented) {
    Buffer out = any_out(in, documented);
    check_result(command(out.chars()));
    out.check_text_or_untouched("an output text is terminated within its documented size");
}

using Call = void (*)(Input&);

const Call kCalls[] = {
    // Error query and trace.
    [](Input& in) {
        Buffer message = any_out(in, 21);
        getwyicerror(message.chars());
        message.check_text_or_untouched("the message is terminated within 21 bytes");
    },
    [](Input& in) {
        const uint8_t s = in.byte();
        const char* paths[] = {nullptr, trace_path(), missing_trace_path()};
        check_result(enterdebug(paths[s % 3], s / 3 % 2 ? any_int(in) : 0));
    },
    // Hex codec.
    [](Input& in) {
        const Buffer text = any_text(in);
        Buffer out = any_out(in, text_length(text) / 2 + 1);
        check_result(hextoascii(text.chars(), out.uchars()));
    },
    [](Input& in) {
        const int32_t length = any_int(in);
        const Buffer data = any_bytes(in, documented_for(length, 1, 0));
        Buffer out = any_out(in, documented_for(length, 2, 1));
        check_result(asciitohex(data.uchars(), length, out.chars()));
    },
    [](Input& in) { hextodec(any_int(in)); },
    // Integer and XOR conversions.
    [](Input& in) { from_text(in, hextoulong); },
    [](Input& in) { from_integer(in, ulongtohex, 9); },
    [](Input& in) {
        const int32_t length = any_int(in);
        const Buffer bytes = any_bytes(in, 4);
        Buffer out = any_out(in, sizeof(uint32_t));
        check_result(asciitoulong(length, bytes.uchars(), out.uint32s()));
    },
    [](Input& in) { from_integer(in, ulongtoascii, 4); },
    [](Input& in) { from_text(in, hextouint); },
    [](Input& in) { from_integer(in, uinttohex, 5); },
    [](Input& in) {
        const int32_t length = any_int(in);
        const std::size_t n = documented_for(length, 1, 0);
        const Buffer first = any_bytes(in, n), second = any_bytes(in, n);
        Buffer out = any_out(in, n);
        check_result(straxorstrb(length, first.uchars(), second.uchars(), out.uchars()));
    },
    [](Input& in) {
        const Buffer first = any_text(in), second = any_text(in);
        Buffer out = any_out(in, text_length(first) + 1);
        check_result(straxorstrb_h(first.chars(), second.chars(), out.chars()));
    },
    [](Input& in) { from_integer(in, longtoascii, 4); },
    [](Input& in) {
        const Buffer bytes = any_bytes(in, 4);
        Buffer out = any_out(in, sizeof(int32_t));
        check_result(asciitolong(bytes.uchars(), out.int32s()));
    },
    // Time conversions.
    [](Input& in) { text_out(in, get_time, 15); },
    [](Input& in) { from_text(in, stimetoltime); },
    [](Input& in) { from_integer(in, ltimetostime, 16); },
    // Reader connection and utilities.
    [](Input& in) {
        const int32_t port = any_int(in);
        const Buffer clock = any_text(in);
        if (in.byte() % 2) detach_port();
        check_result(open_reader(port, clock.chars()));
    },
    [](Input&) { check_result(close_reader()); },
    [](Input& in) { check_result(changebaudrate(any_int(in))); },
    [](Input& in) { bytes_out(in, getreaderinfo, 7); },
    [](Input& in) {
        int32_t count = any_int(in);
        const int32_t duration = any_int(in);
        // An accepted beep holds the caller count × duration ÷ 5 ms.
        if (count >= 1 && count <= 10 && duration >= 500 && duration <= 6000) count = 0;
        check_result(beep_command(count, duration));
    },
    [](Input& in) { SelectCardType(any_int(in)); },
    [](Input& in) {
        const int32_t port = any_int(in);
        const Buffer device = any_text(in);
        icrw_map_port(port, device.chars());
    },
    // Card selection.
    [](Input& in) { bytes_out(in, opencard, 6); },
    [](Input& in) { text_out(in, opencard_h, 11); },
    [](Input& in) {
        const int32_t selector = any_int(in);
        Buffer out = any_out(in, 6);
        check_result(opencard_x(selector, out.uchars()));
    },
    [](Input& in) {
        const int32_t selector = any_int(in);
        Buffer out = any_out(in, 11);
        check_result(opencard_x_h(selector, out.chars()));
        out.check_text_or_untouched("the serial number text is terminated within 11 bytes");
    },
    [](Input& in) { bytes_out(in, open_more_card, 6); },
    [](Input& in) { text_out(in, open_more_card_h, 11); },
    [](Input&) { check_result(closecard()); },
    // Keys and blocks.
    [](Input& in) { two_ints_bytes(in, loadkey, 6); },
    [](Input& in) { two_ints_text(in, loadkey_h); },
    [](Input& in) {
        const int32_t mode = any_int(in), block = any_int(in);
        Buffer out = any_out(in, 17);
        check_result(readblock(mode, block, out.uchars()));
    },
    [](Input& in) {
        const int32_t mode = any_int(in), block = any_int(in);
        Buffer out = any_out(in, 33);
        check_result(readblock_h(mode, block, out.chars()));
        out.check_text_or_untouched("the block text is terminated within 33 bytes");
    },
    [](Input& in) { two_ints_bytes(in, writeblock, 16); },
    [](Input& in) { two_ints_text(in, writeblock_h); },
    [](Input& in) { two_ints_bytes(in, writekey, 16); },
    [](Input& in) { two_ints_text(in, writekey_h); },
    // Application directory and files.
    [](Input&) { check_result(selectadf()); },
    [](Input&) { check_result(verifycard()); },
    [](Input& in) { check_result(selectadf_x(any_text(in).chars())); },
    [](Input& in) { read_file_bytes(in, readfile); },
    [](Input& in) { read_file_text(in, readfile_h); },
    [](Input& in) { read_file_bytes(in, readfile_x); },
    [](Input& in) { read_file_text(in, readfile_x_h); },
    [](Input& in) { write_file_bytes(in, writefile); },
    [](Input& in) { write_file_text(in, writefile_h); },
    [](Input& in) { write_file_bytes(in, writefile_x); },
    [](Input& in) { write_file_text(in, writefile_x_h); },
    // Purses and values.
    [](Input& in) {
        const Buffer app = any_text(in);
        Buffer out = any_out(in, sizeof(int32_t));
        check_result(progetbalance(app.chars(), out.int32s()));
    },
    [](Input& in) { value_change(in, decrement); },
    [](Input& in) { value_change(in, increment); },
    [](Input& in) {
        const Buffer app = any_text(in);
        const int32_t amount = any_int(in);
        const Buffer data = any_bytes(in, 7);
        Buffer out = any_out(in, 5);
        check_result(prodecrement(app.chars(), amount, data.uchars(), out.uchars()));
    },
    [](Input& in) {
        const Buffer app = any_text(in);
        const int32_t amount = any_int(in);
        const Buffer data = any_text(in);
        Buffer out = any_out(in, 9);
        check_result(prodecrement_h(app.chars(), amount, data.chars(), out.chars()));
        out.check_text_or_untouched("the value text is terminated within 9 bytes");
    },
    [](Input& in) { purse_by_sector(in, decrement_purse); },
    [](Input& in) { purse_by_file(in, decrement_purse_file); },
    [](Input& in) { purse_by_sector(in, check_purse); },
    [](Input& in) { purse_by_file(in, check_purse_file); },
    [](Input& in) {
        const int32_t mode = any_int(in), sector = any_int(in), option = any_int(in);
        check_result(restore_purse(mode, sector, option));
    },
    [](Input& in) {
        const Buffer app = any_text(in), file = any_text(in);
        const int32_t option = any_int(in);
        check_result(restore_purse_file(app.chars(), file.chars(), option));
    },
    // CPU card and SAM.
    [](Input& in) { apdu_bytes(in, pro_command); },
    [](Input& in) { apdu_text(in, pro_command_h); },
    [](Input& in) { apdu_bytes(in, sam_command); },
    [](Input& in) { apdu_text(in, sam_command_h); },
    [](Input& in) { bytes_out(in, sam_reset, 253); },
    [](Input& in) { text_out(in, sam_reset_h, 505); },
    [](Input&) { check_result(close_pro()); },
};
constexpr std::size_t kCallCount = sizeof kCalls / sizeof kCalls[0];
// The 68 exports and the POSIX port mapping.
static_assert(kCallCount == 69);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    begin_input(in, (in.byte() & 1) == 0, false);
    while (!in.empty()) {
        kCalls[in.byte() % kCallCount](in);
        check_counters_clear();
    }
    end_input();
    return 0;
}
