// Fuzz target: the receive path, with every command's copy-out.
//
// Each command of the catalogue is called with valid arguments while the
// reader's answers are arbitrary bytes from the input: noise, cut frames,
// wrong LEN or BCC bytes, E0 answers, answers too short or too long for
// what the command copies out. Nothing may crash or overflow; every frame
// written must agree with its LEN byte; every result is 0, 1 or -1 and
// leaves the retry counters at 0; a text output is terminated within its
// documented size or not written at all.
//
// Input: a flags byte (bit 0: no port open at the start, bit 1: trace on),
// then commands: a selector byte, the bytes its arguments take, and one
// answer record per frame it writes (see FuzzPort).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "icrw/icrw.h"

using namespace icrw::fuzz;

namespace {

// Arguments that hold text are fixed, so the input's bytes go to numeric arguments, lengths and
// the reader's answers. The two-digit file id goes with the plain file commands and the four-digit
// one with the _x forms; the pairs are made in kCommands.
constexpr char kAppId[] = "0001";
constexpr char kFileId[] = "02";
constexpr char kFileIdX[] = "0002";
constexpr char kClockText[] = "20240102030405";
constexpr char kKeyText[] = "FFFFFFFFFFFF";
constexpr char kBlockText[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kCardDataText[] = "01020304050607";
// Upper bound of the sum that file_range keeps: the offset's remainder by 16 plus the count.
constexpr std::size_t kMaxReadSpan = 240;

// Documented output sizes.
constexpr std::size_t kSerialText = 11, kSerialBytes = 6;
// The sizes here follow one pattern: n bytes of data take n + 1 in a byte output and 2 * n + 1 in
// a text output. For a 16-byte block that gives 17 and 33, for a 252-byte response 253 and 505.
constexpr std::size_t kBlockTextOut = 33, kBlockBytesOut = 17;
constexpr std::size_t kReaderInfo = 7;
constexpr std::size_t kValueText = 9, kValueBytes = 5;
constexpr std::size_t kResponseText = 505, kResponseBytes = 253;

// The result is checked before the text, and the text is checked even when the command failed,
// because a failure may leave the buffer untouched but not half written without a terminator.
void text_command(int32_t (*command)(char*), std::size_t size) {
    Buffer out(size);
    check_result(command(out.chars()));
    out.check_text_or_untouched("the output text is terminated within its size");
}

// Raw bytes need no terminator, so there is no check of the content here; an overflow shows only
// through the exact size of the heap block.
void bytes_command(int32_t (*command)(unsigned char*), std::size_t size) {
    Buffer out(size);
    check_result(command(out.uchars()));
}

void plain_command(int32_t (*command)()) { check_result(command()); }

// A byte range inside one answer: offset 0..4095, (offset % 16) + count <= 240.
void file_range(Input& in, int32_t& offset, int32_t& count) {
    offset = in.uint16() & 0xFFF;
    // The count's limit shrinks with the offset's place in its group of 16. Offset 0x123 leaves a
    // remainder of 3, so the byte is taken modulo 238 and the count is 0 to 237; a byte of 240
    // gives 2.
    count = static_cast<int32_t>(in.byte() % (kMaxReadSpan - offset % 16 + 1));
}

template <typename ReadHex>
void read_file_hex(Input& in, const char* file_id, ReadHex read) {
    int32_t offset, count;
    file_range(in, offset, count);
    // Two digits per byte and the NUL; a count of 0 still leaves one byte for the terminator.
    Buffer out(2 * static_cast<std::size_t>(count) + 1);
    check_result(read(kAppId, file_id, offset, count, out.chars()));
    out.check_text_or_untouched("the file text is terminated within 2 * count + 1");
}

template <typename ReadBytes>
void read_file_bytes(Input& in, const char* file_id, ReadBytes read) {
    int32_t offset, count;
    file_range(in, offset, count);
    // One byte more than the count, as in the other byte outputs, so a count of 0 gives a one-byte
    // block.
    Buffer out(static_cast<std::size_t>(count) + 1);
    check_result(read(kAppId, file_id, offset, count, out.uchars()));
}

// The caller must match the limit to the id: 492 digits with the two-digit id, 490 with the
// four-digit one.
template <typename WriteHex>
void write_file_hex(Input& in, const char* file_id, int32_t max_hex_len, WriteHex write) {
    // The shift binds before the mask, so offsets are multiples of 16 from 0 to 4080; a byte of
    // 0x12 gives 0x120.
    const int32_t offset = in.byte() << 4 & 0xFFF;
    // Halving the limit and doubling the remainder keeps the length even, so no byte is left with
    // a single digit. With a limit of 492 the byte is taken modulo 247: 250 becomes 3, which gives
    // 6 digits.
    const int32_t hex_len = 2 * (in.byte() % (max_hex_len / 2 + 1));
    const std::string data(static_cast<std::size_t>(hex_len), 'A');
    const Buffer text = Buffer::text(data);
    check_result(write(kAppId, file_id, offset, hex_len, text.chars()));
}

template <typename WriteBytes>
void write_file_bytes(Input& in, const char* file_id, int32_t max_count, WriteBytes write) {
    // Unlike the hex form, this one takes the byte as it is, so offsets run from 0 to 255 and need
    // not be multiples of 16.
    const int32_t offset = in.byte();
    const int32_t count = in.byte() % (max_count + 1);
    // No terminator follows the data, so a command that reads even one byte beyond the count it
    // was given is reported.
    const Buffer data = Buffer::bytes(std::string(static_cast<std::size_t>(count), '\x5A'));
    check_result(write(kAppId, file_id, offset, count, data.uchars()));
}

void value_command(int32_t (*command)(const char*, const char*, int32_t, char*), Input& in) {
    Buffer out(kValueText);
    // The mask clears the sign bit, so the amount is never negative: four FF bytes become
    // 2147483647.
    check_result(command(kAppId, kFileId, in.int32() & 0x7FFFFFFF, out.chars()));
    out.check_text_or_untouched("the value text is terminated within 9 bytes");
}

// APDU texts of a length chosen by the input, within the 504-character limit.
std::string apdu_text(Input& in) { return std::string(2 * (in.byte() % 253u), 'a'); }

void apdu_hex(int32_t (*command)(const char*, char*), Input& in) {
    // The text has an even number of digits, from none to 504, and its NUL is the only sign of its
    // length that the command gets.
    const Buffer apdu = Buffer::text(apdu_text(in));
    Buffer out(kResponseText);
    check_result(command(apdu.chars(), out.chars()));
    out.check_text_or_untouched("the response text is terminated within 505 bytes");
}

void apdu_bytes(int32_t (*command)(const unsigned char*, unsigned char*), Input& in) {
    // The command is given no length, so the block ends in a NUL. The filler is nonzero, which
    // keeps that NUL the only zero byte and the APDU as long as the input chose, 0 to 252 bytes.
    const Buffer apdu = Buffer::text(std::string(in.byte() % 253u, '\x80'));
    Buffer out(kResponseBytes);
    check_result(command(apdu.uchars(), out.uchars()));
}

int32_t key_mode(Input& in) { return in.byte() & 1; }
int32_t sector(Input& in) { return in.byte() % 16; }
// Gives a block from 0 to 62 that is never the last of its group of four, the sector trailer, by
// stepping back one: a byte of 71 becomes block 7 and then 6.
int32_t data_block(Input& in) {
    const int32_t block = in.byte() % 64;
    return block % 4 == 3 ? block - 1 : block;
}

// writeblock and writekey (and their hex forms): a key mode, a block or
// sector that the command takes, and 16 bytes of data.
void write_block_bytes(Input& in, int32_t (*write)(int32_t, int32_t, const unsigned char*),
                       int32_t (*target)(Input&)) {
    // The draws are made in a declaration, which runs left to right. As arguments of one call
    // their order would be unspecified, and the same input could mean different things under
    // different compilers. The entries of kCommands that draw several values do the same.
    const int32_t mode = key_mode(in), where = target(in);
    const Buffer data = Buffer::bytes(std::string(16, '\x11'));
    check_result(write(mode, where, data.uchars()));
}

void write_block_text(Input& in, int32_t (*write)(int32_t, int32_t, const char*), int32_t (*target)(Input&)) {
    const int32_t mode = key_mode(in), where = target(in);
    check_result(write(mode, where, kBlockText));
}

using Command = void (*)(Input&);

// Every reader and card command, with arguments its interface accepts.
const Command kCommands[] = {
    [](Input& in) {
        // The port goes first, so open_reader starts without one even when an earlier command left
        // a port attached.
        detach_port();
        const int32_t result = open_reader(1 + in.byte(), kClockText);
        check_result(result);
    },
    [](Input&) { plain_command(close_reader); },
    [](Input& in) {
        constexpr int32_t kSpeeds[] = {9600, 19200, 38400, 115200, 0};
        check_result(changebaudrate(kSpeeds[in.byte() % 5]));
    },
    [](Input&) { bytes_command(getreaderinfo, kReaderInfo); },
    [](Input&) { check_result(beep_command(0, 500)); },  // count 0: no wait after the answer
    [](Input&) { bytes_command(opencard, kSerialBytes); },
    [](Input&) { text_command(opencard_h, kSerialText); },
    [](Input& in) {
        Buffer out(kSerialBytes);
        check_result(opencard_x(in.byte(), out.uchars()));
    },
    [](Input& in) {
        Buffer out(kSerialText);
        check_result(opencard_x_h(in.byte(), out.chars()));
        out.check_text_or_untouched("the serial number text is terminated within 11 bytes");
    },
    [](Input&) { bytes_command(open_more_card, kSerialBytes); },
    [](Input&) { text_command(open_more_card_h, kSerialText); },
    [](Input&) { plain_command(closecard); },
    [](Input& in) {
        // Key numbers run from 0 to 48.
        const int32_t mode = key_mode(in), number = in.byte() % 49;
        const Buffer key = Buffer::bytes(std::string(6, '\xFF'));
        check_result(loadkey(mode, number, key.uchars()));
    },
    [](Input& in) {
        const int32_t mode = key_mode(in), number = in.byte() % 49;
        check_result(loadkey_h(mode, number, kKeyText));
    },
    [](Input& in) {
        Buffer out(kBlockBytesOut);
        // Reads may name any of the 64 blocks, trailers included; only the block writes go through
        // data_block.
        const int32_t mode = key_mode(in), block = in.byte() % 64;
        check_result(readblock(mode, block, out.uchars()));
    },
    [](Input& in) {
        Buffer out(kBlockTextOut);
        const int32_t mode = key_mode(in), block = in.byte() % 64;
        check_result(readblock_h(mode, block, out.chars()));
        out.check_text_or_untouched("the block text is terminated within 33 bytes");
    },
    [](Input& in) { write_block_bytes(in, writeblock, data_block); },
    [](Input& in) { write_block_text(in, writeblock_h, data_block); },
    [](Input& in) { write_block_bytes(in, writekey, sector); },
    [](Input& in) { write_block_text(in, writekey_h, sector); },
    [](Input&) { plain_command(selectadf); },
    [](Input&) { plain_command(verifycard); },
    [](Input&) { check_result(selectadf_x(kAppId)); },
    [](Input& in) { read_file_bytes(in, kFileId, readfile); },
    [](Input& in) { read_file_hex(in, kFileId, readfile_h); },
    [](Input& in) { read_file_bytes(in, kFileIdX, readfile_x); },
    [](Input& in) { read_file_hex(in, kFileIdX, readfile_x_h); },
    [](Input& in) { write_file_bytes(in, kFileId, 246, writefile); },
    [](Input& in) { write_file_hex(in, kFileId, 492, writefile_h); },
    [](Input& in) { write_file_bytes(in, kFileIdX, 245, writefile_x); },
    [](Input& in) { write_file_hex(in, kFileIdX, 490, writefile_x_h); },
    [](Input&) {
        // Exactly four bytes, so storing a wider integer through the pointer is reported.
        Buffer out(sizeof(int32_t));
        check_result(progetbalance(kAppId, out.int32s()));
    },
    [](Input& in) { value_command(decrement, in); },
    [](Input& in) { value_command(increment, in); },
    [](Input& in) {
        const Buffer data = Buffer::bytes(std::string(7, '\x07'));
        Buffer out(kValueBytes);
        check_result(prodecrement(kAppId, in.int32() & 0x7FFFFFFF, data.uchars(), out.uchars()));
    },
    [](Input& in) {
        Buffer out(kValueText);
        check_result(prodecrement_h(kAppId, in.int32() & 0x7FFFFFFF, kCardDataText, out.chars()));
        out.check_text_or_untouched("the value text is terminated within 9 bytes");
    },
    [](Input& in) {
        Buffer out(sizeof(int32_t));
        // The amount is passed unmasked here and in decrement_purse_file, so negative values reach
        // the purse commands, unlike in value_command and prodecrement.
        const int32_t mode = key_mode(in), purse_sector = sector(in), amount = in.int32();
        check_result(decrement_purse(mode, purse_sector, amount, out.int32s()));
    },
    [](Input& in) {
        Buffer out(sizeof(int32_t));
        check_result(decrement_purse_file(kAppId, kFileId, in.int32(), out.int32s()));
    },
    [](Input& in) {
        Buffer out(sizeof(int32_t));
        const int32_t mode = key_mode(in), purse_sector = sector(in), option = in.byte() & 1;
        check_result(check_purse(mode, purse_sector, option, out.int32s()));
    },
    [](Input& in) {
        Buffer out(sizeof(int32_t));
        check_result(check_purse_file(kAppId, kFileId, in.byte() & 1, out.int32s()));
    },
    [](Input& in) {
        const int32_t mode = key_mode(in), purse_sector = sector(in), option = in.byte() & 1;
        check_result(restore_purse(mode, purse_sector, option));
    },
    [](Input& in) { check_result(restore_purse_file(kAppId, kFileId, in.byte() & 1)); },
    [](Input& in) { apdu_bytes(pro_command, in); },
    [](Input& in) { apdu_hex(pro_command_h, in); },
    [](Input& in) { apdu_bytes(sam_command, in); },
    [](Input& in) { apdu_hex(sam_command_h, in); },
    [](Input&) { bytes_command(sam_reset, kResponseBytes); },
    [](Input&) { text_command(sam_reset_h, kResponseText); },
    [](Input&) { plain_command(close_pro); },
};
// A selector is taken modulo this count, so 50 picks the second of the 49 entries. Adding,
// removing or moving an entry changes which commands a saved input runs.
constexpr std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    // An empty input reads as flags 0: a port is open, the trace is off and the loop does not run.
    const uint8_t flags = in.byte();
    begin_input(in, (flags & 1) == 0, (flags & 2) != 0);
    // Each pass uses up at least the selector byte, so the loop ends. If the input stops inside a
    // command, its remaining arguments read as zero and the reader stays silent, since a missing
    // count byte is 0.
    while (!in.empty()) {
        kCommands[in.byte() % kCommandCount](in);
        // Checked after each command, so a counter left over is pinned on the command that left it
        // rather than on a later one.
        check_counters_clear();
    }
    // The port reads from `in`, a local object, so it has to be released before this function
    // returns.
    end_input();
    return 0;
}
