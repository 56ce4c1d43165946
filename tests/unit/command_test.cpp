// The shared command road: operation code first, argument refusals that
// send nothing, re-reports of a failed exchange, the status byte deciding the
// result, and the copies out of an answer; and, once for all the exports
// that take the road, what a failed exchange, a null output of a byte form
// and a missing port make of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>
#include <string>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/report.h"
#include "core/status.h"
#include "fixture.h"
#include "card/card_layout.h"
#include "commands/command.h"

namespace icrw::testing {
namespace {

// A command written on the road, as the exports are (on a command byte
// whose data size is free, so that the text can be any length).
int32_t sample_command(int32_t mode, const char* text, char* out) {
    begin_command(OP_READ_BLOCK);
    if (const auto refused = first_refusal({{is_key_mode(mode), ST_PARAM1},
                                            {has_length(text, 4), ST_PARAM2},
                                            {out != nullptr, ST_PARAM3}}))
        return report_status(*refused);
    const Answer answer = transact(protocol::code::kProApdu, {Field::byte(mode), Field::hex(text)});
    if (!answer) return rereport_status();
    answer.copy_fixed(out, 8);
    return answer.report_status();
}

using CommandTest = AttachedPortTest;

TEST_F(CommandTest, FirstFailedCheckInArgumentOrderDecidesAndNothingIsSent) {
    const struct {
        const char* name;
        int32_t mode;
        const char* text;
        bool out;
        int32_t status;
    } cases[] = {
        {"all_wrong", 2, nullptr, false, ST_PARAM1},
        {"text_null", 0, nullptr, false, ST_PARAM2},
        {"text_short", 1, "abc", true, ST_PARAM2},
        {"text_long", 1, "abcde", true, ST_PARAM2},
        {"out_null", 1, "abcd", false, ST_PARAM3},
    };
    char out[16];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context().operation_code = 99;
        EXPECT_EQ(sample_command(c.mode, c.text, c.out ? out : nullptr), 1);
        EXPECT_EQ(context().last_status, c.status);
        EXPECT_EQ(context().operation_code, OP_READ_BLOCK) << "stored before the tests";
    }
    EXPECT_TRUE(script->written.empty());
}

TEST_F(CommandTest, FailedExchangeIsReReportedAndNothingIsCopied) {
    silence();
    char out[16] = "untouched";
    EXPECT_EQ(sample_command(0, "0A0B", out), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_STREQ(out, "untouched");

    // A retry limit is re-reported too, classified by the operation's group.
    clear_line();
    for (int i = 0; i < 5; ++i) answer("6001E0");
    EXPECT_EQ(sample_command(0, "0A0B", out), 1);
    EXPECT_EQ(context().last_status, ST_RESEND_LIMIT);
    EXPECT_EQ(error_number(), 24);
}

TEST_F(CommandTest, StatusByteDecidesTheResultAndDataIsCopiedEitherWay) {
    answer("600501" "11223344");
    char out[16];
    EXPECT_EQ(sample_command(1, "0a0b", out), 0);
    EXPECT_EQ(written_hex(0), hex_of(frame_of("600488010A0B")));
    EXPECT_STREQ(out, "11223344");
    EXPECT_EQ(context().last_status, 1);

    answer("600580" "55667788");
    EXPECT_EQ(sample_command(1, "0a0b", out), 1);
    EXPECT_STREQ(out, "55667788");
    EXPECT_EQ(error_number(), 12);
}

TEST_F(CommandTest, ShortAnswerFillsTheFixedFieldWithZeroBytes) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    answer("600301" "AABB");
    EXPECT_EQ(sample_command(0, "0000", out), 0);
    EXPECT_STREQ(out, "AABB");
    for (int i = 4; i <= 8; ++i) EXPECT_EQ(out[i], '\0') << i;
    EXPECT_EQ(out[9], 'x');

    std::memset(out, 'x', sizeof out);
    answer("600101");  // status only: the BCC is not data
    EXPECT_EQ(sample_command(0, "0000", out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[9], 'x');
}

// The answer's bytes as the exports take them: the status byte, the data
// between it and the BCC, as hex text at most n characters long (an odd n
// cuts a digit), and as a value of at most four bytes, least significant
// first.
TEST_F(CommandTest, AnswerCopiesAndValues) {
    const auto read = [] { return transact(protocol::code::kProApdu, {Field::hex("00A40000")}); };
    answer("600501" "E8030000");
    {
        const Answer answer = read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer.status_byte(), 1);
        EXPECT_EQ(hex_of(Bytes(answer.data().begin(), answer.data().end())), "E8030000");
        EXPECT_EQ(answer.value_le(), 1000);
        char out[8];
        answer.copy_data(out, 4);
        EXPECT_STREQ(out, "E803");
        answer.copy_data(out, 3);
        EXPECT_STREQ(out, "E80");
    }
    const struct {
        const char* answer;
        int32_t value;
        std::size_t data_size;
    } cases[] = {
        {"600501" "FFFFFFFF", -1, 4},
        {"600101", 0, 0},
        {"600301" "1122", 0x2211, 2},
        {"600701" "010000000203", 1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        answer(c.answer);
        const Answer answer = read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer.value_le(), c.value);
        EXPECT_EQ(answer.data_size(), c.data_size);
    }
}

// The hex texts callers pass go into the frame as they are: lower case,
// and characters that are no hex digits at all, take the reader's digit
// rule (convert/hex.h), in every export that carries a text.
TEST_F(CommandTest, CallersTextsReachTheFrameByTheReadersDigitRule) {
    static char out[600];
    const RequestCase cases[] = {
        {"load_key", [] { return loadkey_h(0, 1, "a1B2zZ!~GgF0"); }, "6009340001A1B233A700F0"},
        {"write_block", [] { return writeblock_h(1, 4, "0123456789abcdefGHIJKLMNOPqrstu-"); }, "60133301040123456789ABCDEF0123456789ABCDE6"},
        {"apdu", [] { return pro_command_h("00a4zz!!", out); }, "60058800A433AA"},
        {"write_file", [] { return writefile_h("z9Yx", "g1", 17, 6, "g1h2i3"); }, "600A39392101010103011223"},
        {"select", [] { return selectadf_x("Zz!a"); }, "60033733AA"},
        {"card_debit", [] { return prodecrement_h("x1y2", 258, "0a1B2c3D4e5F6g", out); }, "600E5D1122020100000A1B2C3D4E5F60"},
    };
    expect_requests(cases);
}

TEST_F(CommandTest, DataThatDoesNotFitIsNeverSent) {
    const std::string huge(600, 'A');
    const std::string longest(504, 'A');
    const struct {
        const char* name;
        std::initializer_list<Field> data;
    } cases[] = {
        {"too_long", {Field::hex(huge.c_str())}},
        {"one_byte_too_long", {Field::hex(longest.c_str()), Field::byte(1)}},
        {"half_a_byte", {Field::hex("123")}},
        {"two_halves_and_one", {Field::hex("1"), Field::hex("23")}},
        {"a_number_too_wide", {Field::hex("00A4"), Field::byte(256)}},
        {"a_negative_number", {Field::hex("00A4"), Field::be16(-1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(transact(protocol::code::kProApdu, c.data));
        EXPECT_EQ(context().last_status, ST_PARAM1);
    }
    EXPECT_TRUE(script->written.empty());
    // Halves side by side make whole bytes, as in one text; 252 bytes fit.
    answer("600101");
    EXPECT_TRUE(transact(protocol::code::kProApdu, {Field::hex("00A"), Field::hex("4"), Field::be16(0x0102)}));
    EXPECT_EQ(written_hex(0), hex_of(frame_of("60058800A40102")));
    answer("600101");
    EXPECT_TRUE(transact(protocol::code::kProApdu, {Field::hex(longest.c_str())}));
    EXPECT_EQ(script->written.at(1).size(), 257u);
}

// A command composed from its catalogue entry sends data of exactly the
// entry's size: anything else is refused before a byte is written.
TEST_F(CommandTest, CatalogueCommandsRefuseDataOfAnotherSize) {
    const struct {
        const char* name;
        const char* data;  // the load-key data: mode, number, six key bytes
    } cases[] = {
        {"too_short", "00"},
        {"one_byte_short", "000BA1B2C3D4E5"},
        {"one_byte_long", "000BA1B2C3D4E5F6A7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(transact(protocol::code::kLoadKey, {Field::hex(c.data)}));
        EXPECT_EQ(context().last_status, ST_PARAM1);
    }
    EXPECT_TRUE(script->written.empty());
    answer("600101");
    EXPECT_TRUE(transact(protocol::code::kLoadKey, {Field::hex("000BA1B2C3D4E5F6")}));
    EXPECT_EQ(script->written.size(), 1u);
}

// Whether the bytes lie in `memory`, raw or as hex text of either case.
bool holds(std::string_view memory, const Bytes& secret) {
    const std::string hex = hex_of(secret);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string raw(secret.begin(), secret.end());
    for (const std::string& needle : {raw, hex, lower})
        if (memory.find(needle) != std::string_view::npos) return true;
    return false;
}

// Whether the stack that the call just made used, now below the caller's
// frame and not yet used again, still holds the bytes: the frames of the
// export and of the Answer it held lay there.
[[gnu::noinline]] bool dead_stack_holds(const Bytes& secret) {
    volatile char probe[32768];
    std::string copy(sizeof probe, '\0');
    for (std::size_t i = 0; i < sizeof probe; ++i) copy[i] = probe[i];
    return holds(copy, secret);
}

// Runs call in a frame of its own, then looks at the stack it left.
[[gnu::noinline]] bool call_leaves_on_stack(int32_t (*call)(), const Bytes& secret) {
    call();
    return dead_stack_holds(secret);
}

// A key-carrying request takes its secret bytes from the catalogue by its
// command byte and block, so no command can carry a key undeclared: after
// its exchange no buffer holds the key, while the same command bytes
// without a key (a data block) leave the request as it went out.
TEST_F(CommandTest, KeyCarryingRequestsTakeTheirSecretsFromTheCatalogue) {
    const struct {
        const char* name;
        uint8_t code;
        const char* data;    // request data
        const char* answer;  // response text
        const char* key;     // key bytes the exchange carried
        bool secret;         // whether they are a key
    } cases[] = {
        {"load_key", protocol::code::kLoadKey, "000BA1B2C3D4E5F6", "600101", "A1B2C3D4E5F6", true},
        {"trailer_write", protocol::code::kWriteBlock, "0007" "A1B2C3D4E5F6FF078069B1B2B3B4B5B6", "600101",
         "B1B2B3B4B5B6", true},
        {"trailer_read", protocol::code::kReadBlock, "0007", "601101" "000000000000FF078069B1B2B3B4B5B6",
         "B1B2B3B4B5B6", true},
        {"data_block_write", protocol::code::kWriteBlock, "0006" "A1B2C3D4E5F6FF078069B1B2B3B4B5B6", "600101",
         "B1B2B3B4B5B6", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        alignas(Answer) unsigned char storage[sizeof(Answer)];
        auto* held = new (storage) Answer(protocol::find_command(c.code), {Field::hex(c.data)});
        EXPECT_TRUE(*held);
        held->~Answer();
        EXPECT_EQ(holds({reinterpret_cast<const char*>(storage), sizeof storage}, bytes_of(c.key)), !c.secret);
    }
    EXPECT_EQ(script->written.size(), 4u);
}

// After an exchange that carried a key, no buffer of the library holds it,
// whatever the outcome: the one buffer of the call is wiped before the
// call's frame goes. Other exchanges leave their bytes where they were.
TEST_F(CommandTest, KeyCarryingExchangesLeaveNoKeyInTheBuffers) {
    const Bytes key_a = bytes_of("A1B2C3D4E5F6"), key_b = bytes_of("B1B2B3B4B5B6");
    const struct {
        const char* name;
        const char* answer;  // response text, null for silence
        int32_t (*call)();
        const Bytes& secret;
    } cases[] = {
        {"load_key", "600101", [] { return loadkey_h(0, 1, "a1b2c3d4e5f6"); }, key_a},
        {"load_key_bytes", "600101", [] {
             static const unsigned char key[] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
             return loadkey(0, 1, key);
         }, key_a},
        {"load_key_unanswered", nullptr, [] { return loadkey_h(0, 1, "A1B2C3D4E5F6"); }, key_a},
        {"write_key", "600101",
         [] { return writekey_h(0, 1, "A1B2C3D4E5F6FF078069B1B2B3B4B5B6"); }, key_b},
        {"trailer_read", "601101" "000000000000FF078069B1B2B3B4B5B6",
         [] {
             static char out[33];
             return readblock_h(0, 7, out);
         },
         key_b},
        {"trailer_read_bytes", "601101" "000000000000FF078069B1B2B3B4B5B6",
         [] {
             static unsigned char out[17];
             return readblock(0, 7, out);
         },
         key_b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_line();
        answer_or_silence(c.answer);
        EXPECT_FALSE(call_leaves_on_stack(c.call, c.secret));
        EXPECT_FALSE(script->written.empty());
    }
    clear_line();
    answer("601101" "00112233445566778899AABBCCDDEEFF");
    const auto read_data_block = [] {
        static char out[33];
        return readblock_h(0, 5, out);
    };
    EXPECT_TRUE(call_leaves_on_stack(read_data_block, bytes_of("8899AABBCCDD")))
        << "a data block is no secret: its buffer is not wiped (and the probe sees what a call leaves)";
}

TEST_F(CommandTest, HasLengthNeverReadsPastTheLengthAsked) {
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(has_length(nullptr, 0));
    EXPECT_TRUE(has_length("", 0));
    EXPECT_FALSE(has_length(unterminated, 3));  // reads at most 4 characters
}

// ---- the road across the exports ----------------------------------------

// What the reader does with a row's request.
enum class Reader {
    silent,    // nothing comes back: a read time-out
    damaged,   // five answers with a wrong BCC: the NAK limit
    answers,   // a good answer, the row's
    no_port,   // no port is open at all
};

// An export called with valid arguments, its output (if any) in `out`.
using RoadCall = int32_t (*)(void* out);
char* text(void* out) { return static_cast<char*>(out); }
unsigned char* bytes(void* out) { return static_cast<unsigned char*>(out); }
int32_t* value(void* out) { return static_cast<int32_t*>(out); }

struct RoadCase {
    const char* name;
    Reader reader;
    const char* answer;  // Reader::answers: the response text
    RoadCall call;
    int32_t result;
    int32_t status;
    int32_t error_number;
    std::string message;
    int32_t operation;     // stored by the call
    std::size_t requests;  // frames written
};

const std::string kReadTimeoutText = port_text(text::kPortReadTimeout, 0);
const std::string kWriteTimeoutText = port_text(text::kPortWriteTimeout, 0);
const unsigned char kA1B2C3[] = {0xA1, 0xB2, 0xC3};
const unsigned char kCardData[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
// CLA, INS, P1, P2, none of them zero, and the terminating zero byte.
const unsigned char kApdu[] = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
// Block 5 read with status 1; blocks 1 to 3 of a file whose byte n holds n.
constexpr char kBlockAnswer[] = "601101" "00112233445566778899AABBCCDDEEFF";
constexpr char kFileAnswer[] = "603101" "101112131415161718191A1B1C1D1E1F" "202122232425262728292A2B2C2D2E2F"
                               "303132333435363738393A3B3C3D3E3F";

const RoadCase kRoadCases[] = {
    // A failed exchange is re-reported, and the output stays unwritten.
    {"readblock_h_silent", Reader::silent, nullptr, [](void* o) { return readblock_h(0, 4, text(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_READ_BLOCK, 1},
    {"readblock_silent", Reader::silent, nullptr, [](void* o) { return readblock(0, 4, bytes(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_READ_BLOCK, 1},
    {"readfile_h_silent", Reader::silent, nullptr, [](void* o) { return readfile_h("0001", "02", 0, 2, text(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_READ_FILE, 1},
    {"readfile_silent", Reader::silent, nullptr, [](void* o) { return readfile("0001", "02", 0, 2, bytes(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_READ_FILE, 1},
    {"writefile_silent", Reader::silent, nullptr, [](void*) { return writefile("0001", "02", 0, 3, kA1B2C3); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_WRITE_FILE, 1},
    {"decrement_silent", Reader::silent, nullptr, [](void* o) { return decrement("0001", "02", 1, text(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_DECREMENT, 1},
    {"check_purse_file_silent", Reader::silent, nullptr,
     [](void* o) { return check_purse_file("0001", "02", 0, value(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_CHECK_PURSE_FILE, 1},
    {"prodecrement_silent", Reader::silent, nullptr,
     [](void* o) { return prodecrement("0001", 1, kCardData, bytes(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_PRO_DECREMENT, 1},
    // A retry limit is answered by the group's fallback row: a failure,
    // not a link failure.
    {"progetbalance_nak_limit", Reader::damaged, nullptr, [](void* o) { return progetbalance("0001", value(o)); },
     1, ST_NAK_LIMIT, 1, text::kBalanceFailed, OP_GET_BALANCE, 5},
    {"opencard_h_silent", Reader::silent, nullptr, [](void* o) { return opencard_h(text(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_OPEN_CARD, 1},
    {"opencard_h_nak_limit", Reader::damaged, nullptr, [](void* o) { return opencard_h(text(o)); },
     1, ST_NAK_LIMIT, 24, text::kCommandFailed, OP_OPEN_CARD, 5},
    {"open_more_card_h_silent", Reader::silent, nullptr, [](void* o) { return open_more_card_h(text(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_OPEN_CARD, 1},
    {"open_more_card_h_nak_limit", Reader::damaged, nullptr, [](void* o) { return open_more_card_h(text(o)); },
     1, ST_NAK_LIMIT, 24, text::kCommandFailed, OP_OPEN_CARD, 5},
    {"opencard_x_h_silent", Reader::silent, nullptr, [](void* o) { return opencard_x_h(0x52, text(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_OPEN_CARD, 1},
    {"opencard_x_h_nak_limit", Reader::damaged, nullptr, [](void* o) { return opencard_x_h(0x52, text(o)); },
     1, ST_NAK_LIMIT, 24, text::kCommandFailed, OP_OPEN_CARD, 5},
    {"opencard_silent", Reader::silent, nullptr, [](void* o) { return opencard(bytes(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_OPEN_CARD, 1},
    {"opencard_nak_limit", Reader::damaged, nullptr, [](void* o) { return opencard(bytes(o)); },
     1, ST_NAK_LIMIT, 24, text::kCommandFailed, OP_OPEN_CARD, 5},
    {"open_more_card_silent", Reader::silent, nullptr, [](void* o) { return open_more_card(bytes(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_OPEN_CARD, 1},
    {"open_more_card_nak_limit", Reader::damaged, nullptr, [](void* o) { return open_more_card(bytes(o)); },
     1, ST_NAK_LIMIT, 24, text::kCommandFailed, OP_OPEN_CARD, 5},
    {"opencard_x_silent", Reader::silent, nullptr, [](void* o) { return opencard_x(0x52, bytes(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_OPEN_CARD, 1},
    {"opencard_x_nak_limit", Reader::damaged, nullptr, [](void* o) { return opencard_x(0x52, bytes(o)); },
     1, ST_NAK_LIMIT, 24, text::kCommandFailed, OP_OPEN_CARD, 5},
    {"pro_command_h_silent", Reader::silent, nullptr, [](void* o) { return pro_command_h("00A4", text(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_PRO_COMMAND, 1},
    {"sam_reset_silent", Reader::silent, nullptr, [](void* o) { return sam_reset(bytes(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_SAM_RESET, 1},
    {"close_pro_silent", Reader::silent, nullptr, [](void*) { return close_pro(); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_CLOSE_PRO, 1},
    {"getreaderinfo_silent", Reader::silent, nullptr, [](void* o) { return getreaderinfo(bytes(o)); },
     -1, ST_READ_TIMEOUT, ST_READ_TIMEOUT, kReadTimeoutText, OP_PRO_DECREMENT, 1},

    // A null output of a byte form: where nothing would be lost, the
    // request goes out and only the copy is skipped; where the answer is a
    // serial number, the call reports its missing output after the
    // exchange; a debit and the reader's information are never sent.
    {"readblock_null_out", Reader::answers, kBlockAnswer, [](void*) { return readblock(0, 4, nullptr); },
     0, ST_OK, ST_OK, text::kCommandOk, OP_READ_BLOCK, 1},
    {"readfile_null_out", Reader::answers, kFileAnswer,
     [](void*) { return readfile("0001", "02", 20, 30, nullptr); },
     0, ST_OK, ST_OK, text::kCommandOk, OP_READ_FILE, 1},
    {"sam_command_null_out", Reader::answers, "6003019000", [](void*) { return sam_command(kApdu, nullptr); },
     0, ST_OK, ST_OK, text::kCommandOk, OP_SAM_COMMAND, 1},
    {"pro_command_null_out", Reader::answers, "6003019000", [](void*) { return pro_command(kApdu, nullptr); },
     0, ST_OK, ST_OK, text::kCommandOk, OP_PRO_COMMAND, 1},
    {"sam_reset_null_out", Reader::answers, "6003019000", [](void*) { return sam_reset(nullptr); },
     0, ST_OK, ST_OK, text::kCommandOk, OP_SAM_RESET, 1},
    {"opencard_null_out", Reader::answers, "6006011122334455", [](void*) { return opencard(nullptr); },
     1, ST_PARAM2, ST_PARAM2, text::kParam2, OP_OPEN_CARD, 1},
    {"open_more_card_null_out", Reader::answers, "6006011122334455", [](void*) { return open_more_card(nullptr); },
     1, ST_PARAM2, ST_PARAM2, text::kParam2, OP_OPEN_CARD, 1},
    {"opencard_x_null_out", Reader::answers, "6006011122334455", [](void*) { return opencard_x(0x52, nullptr); },
     1, ST_PARAM2, ST_PARAM2, text::kParam2, OP_OPEN_CARD, 1},
    {"prodecrement_null_out", Reader::answers, "60050101020304",
     [](void*) { return prodecrement("0001", 1, kCardData, nullptr); },
     1, ST_PARAM2, ST_PARAM2, text::kParam2, OP_PRO_DECREMENT, 0},
    {"getreaderinfo_null_out", Reader::answers, "600701010203040506", [](void*) { return getreaderinfo(nullptr); },
     1, ST_PARAM1, ST_PARAM1, text::kParam1, OP_PRO_DECREMENT, 0},

    // No port open: a write time-out, and nothing sent.
    {"writeblock_h_no_port", Reader::no_port, nullptr,
     [](void*) { return writeblock_h(0, 1, "00112233445566778899AABBCCDDEEFF"); },
     -1, ST_WRITE_TIMEOUT, ST_WRITE_TIMEOUT, kWriteTimeoutText, OP_WRITE_BLOCK, 0},
    {"readblock_null_out_no_port", Reader::no_port, nullptr, [](void*) { return readblock(0, 1, nullptr); },
     -1, ST_WRITE_TIMEOUT, ST_WRITE_TIMEOUT, kWriteTimeoutText, OP_READ_BLOCK, 0},
    {"closecard_no_port", Reader::no_port, nullptr, [](void*) { return closecard(); },
     -1, ST_WRITE_TIMEOUT, ST_WRITE_TIMEOUT, kWriteTimeoutText, OP_CLOSE_CARD, 0},
    {"close_reader_no_port", Reader::no_port, nullptr, [](void*) { return close_reader(); },
     -1, ST_WRITE_TIMEOUT, ST_WRITE_TIMEOUT, kWriteTimeoutText, OP_CLOSE_READER, 0},
};

TEST_F(CommandTest, FailedExchangesNullOutputsAndMissingPortsAcrossTheExports) {
    for (const RoadCase& c : kRoadCases) {
        SCOPED_TRACE(c.name);
        restart();
        switch (c.reader) {
            case Reader::silent: silence(); break;
            case Reader::damaged: damaged_answers(); break;
            case Reader::answers: answer(c.answer); break;
            case Reader::no_port: context().port.reset(); break;
        }
        alignas(int32_t) unsigned char out[64];
        std::memset(out, 0x55, sizeof out);
        context().operation_code = 99;
        EXPECT_EQ(c.call(out), c.result);
        EXPECT_EQ(context().last_status, c.status);
        EXPECT_EQ(error_number(), c.error_number);
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(context().operation_code, c.operation);
        EXPECT_EQ(script->written.size(), c.requests);
        EXPECT_EQ(std::count(out, out + sizeof out, 0x55), static_cast<std::ptrdiff_t>(sizeof out))
            << "the output is left unwritten";
        EXPECT_EQ(context().port == nullptr, c.reader == Reader::no_port) << "only a missing port is missing";
    }
}

}  // namespace
}  // namespace icrw::testing
