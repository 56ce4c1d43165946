// Tests of the simulator's portable core: the frame rules, the card model's
// outcomes (statuses the host library cannot easily provoke), the faults,
// the image text and the command line. Requests are written as hex text of
// the command byte and its data; answers as the status byte and its data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/access.h"
#include "sim/card.h"
#include "sim/control.h"
#include "sim/frame.h"
#include "sim/hex.h"
#include "sim/listen_address.h"
#include "sim/options.h"
#include "sim/reader.h"
#include "sim/session.h"

namespace sim {
namespace {

// Stands in for the serial line. Sent bytes pile up over several answers until someone clears
// them, so a test can see in one string all that a single receive call produced.
class BufferLine final : public Line {
public:
    void send(std::span<const uint8_t> bytes) override { sent.insert(sent.end(), bytes.begin(), bytes.end()); }
    void set_speed(int32_t s) override { speed = s; }
    std::vector<uint8_t> sent;
    // Stays 0 until the session asks for a speed change, so a value other than 0 also proves that
    // set_speed was called.
    int32_t speed = 0;
};

// Hex text that does not parse makes value() throw, so a typing error in a test stops that test
// instead of sending other bytes.
std::vector<uint8_t> bytes_of(const std::string& hex) { return hex_parse(hex).value(); }

// Needs at least one byte, since b[0] is read unchecked. The first byte becomes the command and
// the rest the data, which may be empty: "36" gives 60 01 36 57 03, where LEN 01 counts the
// command byte and the BCC 57 is 60 xor 01 xor 36.
std::vector<uint8_t> request_frame(const std::string& command_and_data) {
    const std::vector<uint8_t> b = bytes_of(command_and_data);
    return frame_build(b[0], std::span<const uint8_t>(b).subspan(1));
}

// A reader with the default card behind a session, at the reader's speed.
struct Harness {
    // The card is taken by value, so a test can damage or change its own copy first and hand it
    // over. Reader options and faults are separate because the reader knows nothing of frames and
    // the session applies the faults.
    explicit Harness(ReaderOptions options = {}, Faults faults = {}, Card card = card_default())
        : reader(card, options), session(reader, faults) {}

    // The raw bytes the session sends for the given input bytes.
    std::string feed(const std::vector<uint8_t>& in, int32_t host_speed = kDefaultSpeed) {
        // Emptied before each call, so the text returned holds the answers to this input alone.
        // The speed recorded in the line is left as it was.
        line.sent.clear();
        session.receive(in, host_speed, line);
        return hex_text(line.sent, '\0');
    }
    // Status and data of the answer to one request, "" for silence.
    std::string ask(const std::string& request) {
        // A frame in hex is 60 and LEN (4 digits), then status and data, then BCC and 03 (4
        // digits). For "6001016003" the cut starts at digit 4 and takes 10 - 8 = 2 digits, "01".
        // Silence is an empty text and is returned as it is, because size() - 8 would wrap around.
        // Injected noise would shift the cut, so noise tests use feed instead.
        const std::string raw = feed(request_frame(request));
        return raw.size() < 8 ? raw : raw.substr(4, raw.size() - 8);
    }

    // The session keeps a reference to this reader, and members are built in the order of
    // declaration, so the reader has to stand before the session.
    Reader reader;
    Session session;
    BufferLine line;
};

// Six bytes of FF: the key that the default card's sectors open with in these tests, and also
// plain filler for block data and the key fields of trailers.
const std::string kFf = "FFFFFFFFFFFF";
const std::string kZeros16 = std::string(32, '0');

// The lines share one session and depend on their order. The repeat request gets 01, the answer
// given before the damaged frame, which shows that the E0 asking for a resend does not replace the
// stored answer. Note that 60 01 E0 81 03 is the same frame in both directions: from the reader it
// asks for a resend, from the host for a repeat.
TEST(SimFrames, ProtocolRules) {
    Harness h;
    EXPECT_EQ(h.feed(bytes_of("6001365703")), "6001016003") << "the close request of the host library";
    EXPECT_EQ(h.feed(bytes_of("0011226001365703")), "6001016003") << "noise before the start byte is skipped";
    EXPECT_EQ(h.feed(bytes_of("6001365803")), "6001E08103") << "a bad BCC asks for the request again";
    EXPECT_EQ(h.feed(bytes_of("6001E08103")), "6001016003") << "the repeat request gets the last answer";
    EXPECT_EQ(h.feed(bytes_of("6001365704")), "") << "a wrong end byte drops the frame";
    // The right BCC of a frame with LEN 0 is 60 xor 00 = 60, so 61 is damaged and gets E0; the
    // trailing 00 is noise outside the frame. The next line sends the right BCC and gets as far as
    // status 6E.
    EXPECT_EQ(h.feed(bytes_of("6000610300")), "6001E08103") << "LEN 0 with a bad BCC";
    EXPECT_EQ(h.feed(bytes_of("6000" "60" "03")), "60016E0F03") << "a frame without a command byte";
    EXPECT_EQ(h.feed(request_frame("77")), "60016E0F03") << "unknown command";
}

TEST(SimFrames, RepeatWithoutAnswerAndQuietLine) {
    Harness h;
    EXPECT_EQ(h.feed(bytes_of("6001E08103")), "60016E0F03") << "nothing to repeat yet";
    // LEN FF announces 255 bytes and one has come, so the frame reader waits. Without line_idle
    // the five bytes of the next request would be taken as part of this frame and get no answer.
    EXPECT_EQ(h.feed(bytes_of("60FF36")), "");
    EXPECT_TRUE(h.session.partial());
    h.session.line_idle();
    EXPECT_EQ(h.feed(bytes_of("6001365703")), "6001016003") << "a dropped partial frame does not swallow the next";
}

TEST(SimFrames, WholeFramesUpToTheLongest) {
    Harness h;
    // A SAM command of 254 data bytes, the most a frame holds.
    std::string apdu = "00A40000" + std::string(2 * 250, '0');
    // The four header bytes and 250 zero bytes make 254 data bytes; with the command byte that is
    // LEN 255, the largest value one byte can hold. The leading 01 is the reader's status for an
    // APDU passed on, and 6700 is the SAM's own refusal.
    EXPECT_EQ(h.ask("98" + apdu), "016700") << "Lc 00 with a body is not a short APDU";
    // Each 60 can be read as a start byte, with the next 60 as LEN 96. Such a frame takes 2 + 96 +
    // 2 = 100 bytes, and its last byte is 60 where 03 is needed, so it is dropped without even an
    // E0.
    std::vector<uint8_t> junk(5000, 0x60);
    EXPECT_EQ(h.feed(junk), "") << "start bytes only: LEN 60 frames that never end well";
}

// One reader, one card, requests in order: each row builds on the ones
// before it, as a host's session does.
struct Step {
    const char* what;
    std::string request;
    std::string answer;
};

// EXPECT_EQ lets the list run on after a mismatch. As the rows build on each other, the first
// failure is the one to look at; later ones may only follow from it.
void run_steps(Harness& h, const std::vector<Step>& steps) {
    for (const Step& s : steps) EXPECT_EQ(h.ask(s.request), s.answer) << s.what;
}

// Follows authentication through loading, use and change of a key. Loading only fills a slot in
// the reader, so a wrong key is accepted with 01 and shows up as 81 at the next read or write.
TEST(SimCard, KeysAndBlocks) {
    Harness h;
    // A whole trailer: key A, three access bytes, the GPB 69 and key B. Access bytes and key B are
    // the ones the sector already has, so key A is the single part that changes.
    const std::string new_trailer = "A0A1A2A3A4A5" "FF078069" + kFf;
    // In "320004" 32 is the command, 00 selects key A and 04 is the block; block 4 belongs to
    // sector 4 / 4 = 1, so key slot 1 must fit. Key number 31 is 49, one above the limit, and
    // block 40 is 64, one past the last. After the trailer of sector 3 (block 0F) is written, the
    // slot still holds the old key, so the next read fails until the new key is loaded.
    run_steps(h, {
        {"no open card: no card", "320004", "00"},
        {"open card gives the serial number", "310011", "011A2B3C4D5E"},
        {"a slot never loaded fails authentication", "320004", "81"},
        {"load key A of sector 1", "340001" + kFf, "01"},
        {"read the file table block", "320004", "0100010003000203020000000000000000"},
        {"key B of sector 1 never loaded", "320104", "81"},
        {"a key number above 48 is refused", "340031" + kFf, "80"},
        {"a wrong key fails authentication", "340002112233445566", "01"},
        {"read with the wrong key", "320008", "81"},
        {"write with the wrong key", "330008" + kZeros16, "81"},
        {"request of the wrong size", "3200", "82"},
        {"load key A of sector 0", "340000" + kFf, "01"},
        {"block 0 is read-only", "330000" + kZeros16, "80"},
        {"block 64 does not exist", "320040", "80"},
        {"load key A of sector 3", "340003" + kFf, "01"},
        {"a trailer reads back without key A", "32000F", "01000000000000FF078069" + kFf},
        {"write key changes sector 3's key A", "33000F" + new_trailer, "01"},
        {"the old key no longer opens the sector", "32000C", "81"},
        {"load the new key", "340003A0A1A2A3A4A5", "01"},
        {"the new key opens the sector", "32000C", "01" + kZeros16},
        {"write and read back a block", "33000D00112233445566778899AABBCCDDEEFF", "01"},
        {"read it back", "32000D", "0100112233445566778899AABBCCDDEEFF"},
        {"close card", "38", "01"},
        {"a closed card is not seen", "32000D", "00"},
    });
}

// Selecting works before any key is loaded, while reading a file needs the keys of the sector with
// the file table and of each sector the file lies in, here 1 and 2.
TEST(SimCard, DirectoryFilesAndPurses) {
    Harness h;
    // The write to file 01 starts at byte 0E = 14, so A1 A2 end block 0 and A3 A4 begin block 1.
    // Amounts differ in byte order: a purse debit sends 000001F4 for 500, a value change sends
    // 64000000 for 100, and balances come back low byte first, so 84030000 is 900. The refused
    // debit after the purse reached zero must leave the backup alone, or the restore would not
    // bring back 500.
    run_steps(h, {
        {"open card", "310011", "011A2B3C4D5E"},
        {"select the directory", "37", "01"},
        {"select application 0001", "370001", "01"},
        {"select an application not on the card", "370009", "91"},
        {"file read before its keys are loaded", "3B0001010001", "81"},
        {"load key A of sector 1", "340001" + kFf, "01"},
        {"load key A of sector 2", "340002" + kFf, "01"},
        {"write 4 bytes across the block 0/1 boundary of file 01", "39000101000E04A1A2A3A4", "01"},
        {"read blocks 0 and 1 of file 01", "3B0001010002",
         "01" + std::string(28, '0') + "A1A2A3A4" + std::string(28, '0')},
        {"the x form addresses file 0001", "FB000100010101", "01A3A4" + std::string(28, '0')},
        {"read past the end of file 01", "3B0001010202", "82"},
        {"write past the end of file 01", "3900010102080911223344556677889900", "82"},
        {"write count that does not match the data", "39000101000002A1", "82"},
        {"a file not in the table: the read's failure status", "3B0001070001", "80"},
        {"an application not in the directory", "3B0009010001", "80"},
        {"a write to a missing file", "3900010700000111", "80"},
        {"a value change of a missing file", "3D00010764000000", "80"},
        {"a purse file that is missing", "5400010700", "80"},
        {"check the purse file", "5400010200", "01F4010000"},
        {"debit it to zero", "52000102000001F4", "0100000000"},
        {"debit more than is left", "5200010200000001", "A0"},
        {"restore it from its backup", "5600010200", "01"},
        {"the purse is back", "5400010200", "01F4010000"},
        {"decrement the value file", "3D00010264000000", "0190010000"},
        {"increment the value file", "3C00010264000000", "01F4010000"},
        {"an increment past the largest value", "3C000102FFFFFF7F", "A1"},
        {"file 01 is no purse", "5400010100", "A2"},
        {"load key A of sector 4", "340004" + kFf, "01"},
        {"check the purse of sector 4", "5300040000", "01E8030000"},
        {"check the backup of sector 4", "5300040001", "01E8030000"},
        {"insufficient amount", "51000400000003E9", "A0"},
        {"debit 100", "5100040000000064", "0184030000"},
        {"the backup keeps the old value", "5300040001", "01E8030000"},
        {"restore the purse", "5500040000", "01"},
        {"the purse is back to 1000", "5300040000", "01E8030000"},
        {"a negative amount", "51000400FFFFFFFF", "A1"},
        {"an unloaded sector", "5300050000", "81"},
        {"load key A of sector 6", "340006" + kFf, "01"},
        {"an empty block is no value block", "5300060000", "A2"},
    });
}

// Debit and restore move values between a purse and its backup, and each
// block keeps its own address byte: the value travels, the address stays.
TEST(SimCard, ValueOperationsKeepTheTargetsAddress) {
    // Blocks 17 and 18 are the purse and the backup of sector 4. They get different address bytes,
    // so that copying a whole block from one to the other would show up in the reads below.
    Card card = card_default();
    card.blocks[17] = value_encode(100, 0x5A);
    card.blocks[18] = value_encode(0, 0xC3);
    Harness h({}, {}, card);
    // Builds the expected answer to a block read: status 01 and the 16 bytes of the value block.
    // Reading raw blocks is needed here because the purse check returns the value without its
    // address byte.
    const auto block_answer = [](int32_t value, uint8_t address) {
        return "01" + hex_text(value_encode(value, address), '\0');
    };
    // The debit of 1E = 30 leaves 100 - 30 = 70, which is 46 in the answer, and puts the old 100
    // in the backup. The restore then brings 100 back while 5A stays in the purse and C3 in the
    // backup.
    run_steps(h, {
        {"open", "310011", "011A2B3C4D5E"},
        {"key A of sector 4", "340004" + kFf, "01"},
        {"debit 30", "510004000000001E", "0146000000"},
        {"the purse under its own address", "320011", block_answer(70, 0x5A)},
        {"the backup holds the old value under its own address", "320012", block_answer(100, 0xC3)},
        {"restore the purse", "5500040000", "01"},
        {"the purse is back under its own address", "320011", block_answer(100, 0x5A)},
    });
}

TEST(SimCard, BrokenDirectory) {
    struct Case {
        const char* what;
        // A plain function pointer, which lambdas without captures convert to. That lets the loop
        // below compare it to tell the cases apart.
        void (*damage)(Card&);
        const char* read_status;
    };
    const Case cases[] = {
        {"a directory check byte that does not match is an invalid directory",
         [](Card& c) { c.blocks[1][0] ^= 1; }, "83"},
        {"a GPB without the directory bit is an invalid GPB",
         [](Card& c) { c.blocks[3][kGpbOffset] = 0x69; }, "84"},
        {"a file table entry beyond the application's blocks is no file",
         [](Card& c) { c.blocks[4][3] = 9; }, "80"},
    };
    // Each case starts from a new default card, so the damage does not add up and each status has
    // one cause.
    for (const Case& c : cases) {
        Card card = card_default();
        c.damage(card);
        Harness h({}, {}, card);
        h.ask("310011");
        h.ask("340001" + kFf);
        h.ask("340002" + kFf);
        EXPECT_EQ(h.ask("3B0001010001"), c.read_status) << c.what;
        // Selecting the directory depends on the directory and its GPB, which the first two cases
        // damage, and answers 91 for both. The third case damages the file table in sector 1,
        // which selecting does not look at, so it still answers 01. A new case has to fit this
        // rule or change the comparison.
        EXPECT_EQ(h.ask("37"), c.damage == cases[2].damage ? "01" : "91") << c.what;
    }
}

// Two layers of status meet here. The reader's 01 says that the APDU was passed on, and the last
// two bytes are the card's or SAM's own result, so "016985" is a refusal by the card. Reader
// commands such as 5D report failure in the reader's status instead.
TEST(SimCard, CpuCardAndSam) {
    Harness h;
    const std::string txn = "20240102030405";
    // The debit through 5D sends E8030000, low byte first: 10000 - 1000 = 9000, or 2328. A request
    // for 9001 gets A0. The APDU debit sends 00000001, high byte first, and leaves 8999 = 2327, so
    // a further debit of 2328 is one too many and gets 9401. Closing the card also drops the
    // selected application.
    run_steps(h, {
        {"SAM answers without a card", "99", "013B0449435257"},
        {"SAM selects the master file", "9800A40000023F00", "019000"},
        {"SAM: unknown class", "98FF000000", "016E00"},
        {"SAM: too short to forward", "9800A4", "6E"},
        {"CPU card without an open card", "8800A40000021001", "00"},
        {"open card", "310011", "011A2B3C4D5E"},
        {"balance of the CPU purse", "5E1001", "0110270000"},
        {"another application", "5E0001", "85"},
        {"balance before selecting the application", "88805C000204", "016985"},
        {"select file 1001", "8800A40000021001", "019000"},
        {"balance as an APDU", "88805C000204", "01000027109000"},
        {"debit 1000", "5D1001E8030000" + txn, "0128230000"},
        {"debit more than the balance", "5D100129230000" + txn, "A0"},
        {"debit as an APDU", "88805400000400000001", "01000023279000"},
        {"debit too much as an APDU", "88805400000400002328", "019401"},
        {"unknown instruction", "8800FF0000", "016D00"},
        {"Lc that does not fit", "8800A4000005AABB", "016700"},
        {"close the CPU card", "58", "01"},
        {"the application must be selected again", "88805C000204", "016985"},
    });
    // The challenge comes from the random source, so its length is checked and not its value: 2
    // digits of status, 16 for the eight bytes and 4 for 9000.
    const std::string challenge = h.ask("880084000008");
    EXPECT_EQ(challenge.size(), 2u + 16u + 4u) << challenge;
    EXPECT_EQ(challenge.substr(challenge.size() - 4), "9000");
    EXPECT_EQ(h.ask("880084000005"), "016700") << "challenges of 4 or 8 bytes only";
}

TEST(SimReader, ReaderCommands) {
    Harness h;
    // The clock takes seven BCD bytes, from century and year down to seconds. Month 13 has valid
    // digits but is out of range, while the last byte 0A holds a digit above 9; both end in the
    // same status 89.
    run_steps(h, {
        {"clock set", "3520240102030405", "01"},
        {"month 13 is no clock", "3520241302030405", "89"},
        {"a digit that is not BCD", "352024010203040A", "89"},
        {"reader information", "3E", "0149435257" "0100"},
        {"buzzer", "B00303E8", "01"},
        {"open card with the selector", "F152111500", "011A2B3C4D5E"},
        {"open more cards", "312600", "011A2B3C4D5E"},
        {"close reader", "36", "01"},
        {"an unknown speed code", "C105", "80"},
    });
    // These braces fill ReaderOptions by position: speed, card present, clock failure. Putting a
    // new field before these would silently change what the two harnesses test; sam_present is set
    // by name below.
    Harness failing({kDefaultSpeed, true, true});
    EXPECT_EQ(failing.ask("3520240102030405"), "89") << "--clock-fail";
    Harness empty({kDefaultSpeed, false, false});
    EXPECT_EQ(empty.ask("310011"), "00") << "--no-card empties the field";
    EXPECT_EQ(empty.ask("320004"), "00");
    EXPECT_EQ(empty.ask("99"), "013B0449435257") << "the SAM is in the reader, not the field";
    Harness no_sam({.sam_present = false});
    EXPECT_EQ(no_sam.ask("99"), "80") << "--no-sam: no answer to reset";
    EXPECT_EQ(no_sam.ask("9800A40000023F00"), "80") << "--no-sam: no SAM to pass the APDU to";
}

// The reader starts at 9600. The bytes a host sends at another speed reach the session marked with
// that speed and are dropped, so no E0 is sent for them either.
TEST(SimReader, LineSpeedSwitchesAfterTheAnswer) {
    Harness h({9600});
    EXPECT_EQ(h.feed(request_frame("36"), 115200), "") << "a request at another speed goes unanswered";
    EXPECT_EQ(h.feed(request_frame("36"), 9600), "6001016003");
    // Both requests arrive in a single receive call. The reader answers C103 at the old speed and
    // then moves to 38400, so the second request, still marked as sent at 9600, is no longer
    // understood: one answer, not two. This pins that the speed is compared again within a call.
    std::vector<uint8_t> two = request_frame("C103");
    const std::vector<uint8_t> close = request_frame("36");
    two.insert(two.end(), close.begin(), close.end());
    EXPECT_EQ(h.feed(two, 9600), "6001016003") << "answered at 9600; the request after it was sent at 9600 too";
    EXPECT_EQ(h.line.speed, 38400);
    EXPECT_EQ(h.reader.speed(), 38400);
    EXPECT_EQ(h.feed(close, 38400), "6001016003");
    // Host speed 0 switches the comparison off; otherwise it would differ from 38400 and the
    // request would be dropped.
    EXPECT_EQ(h.feed(close, 0), "6001016003") << "a line that cannot tell the host's speed";
}

TEST(SimSession, Faults) {
    const std::vector<uint8_t> close = request_frame("36");
    {
        // With after = 1 the first request is served, the second and third use up the two ignored
        // answers, and the fourth is served again.
        Harness h({}, {.after = 1, .ignore = 2});
        EXPECT_EQ(h.feed(close), "6001016003") << "served before the faults start";
        EXPECT_EQ(h.feed(close), "");
        EXPECT_EQ(h.feed(close), "");
        EXPECT_EQ(h.feed(close), "6001016003") << "silent for two requests only";
    }
    {
        // Opening the card and loading the key are the two clean requests, so the write is the
        // third and takes the E0. It has to be sent again in full, because nothing was carried
        // out. take_card_changed clears its flag when read, so the second check speaks for the
        // second write alone.
        Harness h({}, {.after = 2, .e0 = 1});
        h.ask("310011");
        h.ask("340001" + kFf);
        EXPECT_EQ(h.ask("330005" + std::string(32, 'A')), "E0") << "the first answer after the open is E0";
        EXPECT_FALSE(h.reader.take_card_changed()) << "a request answered E0 is not carried out";
        EXPECT_EQ(h.ask("330005" + std::string(32, 'A')), "01");
        EXPECT_TRUE(h.reader.take_card_changed()) << "the write after the E0 answers is carried out";
    }
    {
        // The right BCC is 60 and the one sent is 9F, all bits inverted. The stored answer keeps
        // the right BCC, so a host that asks for a repeat can recover.
        Harness h({}, {.bad_bcc = 1});
        EXPECT_EQ(h.feed(close), "6001019F03") << "BCC 60 damaged";
        EXPECT_EQ(h.feed(bytes_of("6001E08103")), "6001016003") << "the repeat is sent whole";
    }
    {
        Harness h({}, {.noise = 300});
        // 300 bytes of noise are 600 hex digits and the answer frame adds 10. The size is asserted
        // first because the cuts below rely on it. Noise must not contain 60, which a host would
        // take as the start of the answer.
        const std::string raw = h.feed(close);
        ASSERT_EQ(raw.size(), 2u * 300 + 10);
        EXPECT_EQ(raw.substr(600), "6001016003");
        for (std::size_t i = 0; i < 600; i += 2) EXPECT_NE(raw.substr(i, 2), "60") << "noise byte " << i / 2;
    }
}

TEST(SimSession, ExecutedOnlyOnceWhenAnswerIsRepeated) {
    Harness h({}, {.bad_bcc = 1});
    h.ask("310011");  // takes the bad BCC
    h.ask("340004" + kFf);
    // The debit takes 1000 down to 900, or 84030000. Had the repeat run it again, the check at the
    // end would give 800, or 20030000.
    EXPECT_EQ(h.ask("5100040000000064"), "0184030000");
    EXPECT_EQ(h.feed(bytes_of("6001E08103")), "600501840300" "00E303") << "repeat does not debit again";
    EXPECT_EQ(h.ask("5300040000"), "0184030000");
}

// Masking has to cover the byte dump and the decoded text of a line, for requests, answers,
// repeats and damaged frames alike.
TEST(SimSession, LogMasksKeys) {
    // Declared before the session, whose log sink writes into it by reference. Each of the seven
    // inputs below adds two lines, the request at an even index and its answer at the next one,
    // which gives the 14 lines and the indexes used further down.
    std::vector<std::string> lines;
    // Lenient: under the delivered access bits key B could not read.
    Reader reader(card_default(), {.lenient = true});
    Session session(reader, {}, [&lines](const std::string& l) { lines.push_back(l); });
    BufferLine line;
    // Each key has bytes of its own, so that a piece of it can be searched for in the log. FF keys
    // would not do, since FF is also an access byte that is meant to be shown.
    const std::string trailer = "A1B2C3D4E5F6FF078069" "0A0B0C0D0E0F";
    for (const std::string& r : std::vector<std::string>{"310011", "340001" + kFf, "330007" + trailer,
                                                         "3401010A0B0C0D0E0F", "320107"})
        session.receive(request_frame(r), kDefaultSpeed, line);
    session.receive(bytes_of("6001E08103"), kDefaultSpeed, line);
    // The second byte from the end is the BCC. The request fails its check and is not carried out,
    // yet it holds a key and is logged, so it must be masked as well.
    std::vector<uint8_t> damaged = request_frame("340001A1B2C3D4E5F6");
    damaged[damaged.size() - 2] ^= 1;
    session.receive(damaged, kDefaultSpeed, line);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_NE(lines[12].find("** ** ** ** ** **"), std::string::npos) << "a bad-BCC request: " << lines[12];
    EXPECT_NE(lines[4].find("keyA=************ access=FF0780 gpb=69 keyB=************"), std::string::npos)
        << lines[4];
    EXPECT_NE(lines[6].find("key=************"), std::string::npos) << lines[6];
    EXPECT_NE(lines[9].find("keyB=************"), std::string::npos) << "a trailer read: " << lines[9];
    EXPECT_NE(lines[11].find("keyB=************"), std::string::npos) << "its repeat: " << lines[11];
    // The BCC of a frame with keys is their XOR with bytes that are shown.
    for (const std::size_t i : {2u, 4u, 6u, 9u, 11u, 12u}) EXPECT_NE(lines[i].find("** 03 |"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[0].find("**"), std::string::npos) << "no key, nothing masked: " << lines[0];
    // Searches for the middle of each key, both with spaces as in the byte dump and without as in
    // decoded text, so that a mask covering just the first or last byte would be caught.
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("B2 C3 D4"), std::string::npos) << l;
        EXPECT_EQ(l.find("0B 0C 0D"), std::string::npos) << l;
        EXPECT_EQ(l.find("0B0C0D"), std::string::npos) << l;
    }
}

// The reader carries out every command of the catalogue but the repeat
// request (the session answers that), and nothing the catalogue lacks.
TEST(SimReader, CarriesOutExactlyTheCatalogueCommands) {
    namespace protocol = icrw::protocol;
    // Both lists are sorted because the order of the table does not matter. Comparing whole lists
    // also catches a command byte that has two rows, since the lengths then differ.
    std::vector<uint8_t> expected;
    for (const protocol::Command& c : protocol::commands())
        if (c.code != protocol::code::kRepeatRequest) expected.push_back(c.code);
    std::vector<uint8_t> codes = Reader::command_codes();
    std::sort(codes.begin(), codes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(codes, expected);

    // Names come from the catalogue, with the trailer layout for a trailer.
    EXPECT_EQ(Reader::describe_request(0x32, bytes_of("0004")), "read-block mode=00 block=04");
    // Block 0B = 11 is the fourth block of sector 2 and so a trailer: its 16 bytes are split into
    // fields and both keys masked, where an ordinary block would show its data.
    EXPECT_EQ(Reader::describe_request(0x33, bytes_of("000B" + kFf + "FF078069" + kFf)),
              "write-block mode=00 block=0B keyA=************ access=FF0780 gpb=69 keyB=************");
    EXPECT_EQ(Reader::describe_request(0x36, bytes_of("00")), "close-reader extra=00 (wrong length)");
}

// A blank card, as the workbench swaps one in: its serial in block 0, every
// trailer as delivered, nothing else, and an image the simulator reads back.
TEST(SimImage, BlankCard) {
    // The sixth byte of block 0 is the xor of the five serial bytes: 01 xor 02 xor 03 xor 04 xor
    // 05 = 01.
    const Card blank = card_blank({0x01, 0x02, 0x03, 0x04, 0x05});
    const ImageParse back = image_parse(image_format(blank));
    ASSERT_TRUE(back.card) << back.error;
    EXPECT_EQ(back.card->blocks, blank.blocks);
    EXPECT_EQ(back.card->pro_balance, 0);
    EXPECT_EQ(hex_text(blank.blocks[0], '\0').substr(0, 12), "010203040501") << "serial and check byte";
    for (int b = 1; b < kBlocks; ++b) {
        const std::string expected = is_trailer_block(b) ? "FFFFFFFFFFFFFF078069FFFFFFFFFFFF" : kZeros16;
        EXPECT_EQ(hex_text(blank.blocks[static_cast<std::size_t>(b)], '\0'), expected) << b;
    }
    Harness h({}, {}, blank);
    run_steps(h, {{"open", "310011", "010102030405"}, {"no directory to select", "37", "91"}});
}

TEST(SimImage, RoundTripAndRefusals) {
    Card card = card_default();
    // Changes a data byte and the balance, so that a parser which ignored the text and returned
    // the default card would fail.
    card.blocks[13][5] = 0x42;
    card.pro_balance = 77;
    const ImageParse back = image_parse(image_format(card));
    ASSERT_TRUE(back.card) << back.error;
    EXPECT_EQ(back.card->blocks, card.blocks);
    EXPECT_EQ(back.card->pro_balance, 77);

    const std::string good = image_format(card_default());
    // Works on a copy of the good image and changes the first match. If the text is not found,
    // replace throws, so a changed image format cannot turn a case into a test of the unchanged
    // image.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        const char* error;
    };
    // Each text has one thing wrong. Commenting out block 07 makes it missing, and renaming it 06
    // collides with the block before it. The last case adds only comment text, so it can be
    // refused for its size alone.
    const Case cases[] = {
        {replaced("block 07 ", "block 64 "), "block number must be 0 to 63"},
        {replaced("block 07 ", "# block 07 "), "block 7 missing"},
        {replaced("block 07 ", "block 06 "), "block 6 given twice"},
        {replaced("block 07 FF", "block 07 GG"), "block data must be 32 hex digits"},
        {replaced("block 07 FF", "block 07 F"), "block data must be 32 hex digits"},
        {replaced("pro-balance", "balance"), "unknown keyword 'balance'"},
        {replaced("pro-balance 10000", "pro-balance -1"), "pro-balance must be 0 to 2147483647"},
        {replaced("pro-balance 10000", "pro-balance 10000 more"), "unexpected text after the value"},
        {good + std::string(70000, '#'), "larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        const ImageParse p = image_parse(c.text);
        EXPECT_FALSE(p.card);
        EXPECT_NE(p.error.find(c.error), std::string::npos) << "got: " << p.error << ", want: " << c.error;
    }
}

// Values may follow an option as the next argument or after "=", and both forms are mixed here.
// The refused list covers values outside the allowed set or range, a missing value, a value given
// to a plain flag and an unknown option.
TEST(SimOptions, Parsing) {
    std::string error;
    const auto o = options_parse({"--baud", "9600", "--e0=4", "--fault-after", "1", "--no-card"}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->baud, 9600);
    EXPECT_EQ(o->faults.e0, 4u);
    EXPECT_EQ(o->faults.after, 1u);
    EXPECT_TRUE(o->no_card);
    const std::vector<std::string> refused[] = {
        {"--baud", "57600"}, {"--noise", "5000"}, {"--ignore", "-1"}, {"--ignore"}, {"--no-card=1"}, {"--what"},
    };
    for (const auto& args : refused) EXPECT_FALSE(options_parse(args, error)) << args[0];

    const auto paced = options_parse({"--card", "a", "--card", "b", "--pace", "off", "--remove-after", "3"}, error);
    ASSERT_TRUE(paced) << error;
    // Repeating --card adds to the list and keeps the order, where a later value could also have
    // replaced the earlier one.
    EXPECT_EQ(paced->card_files, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(paced->latency(), 0u) << "unpaced, no processing time unless asked for";
    EXPECT_EQ(options_parse({}, error)->latency(), kDefaultLatencyMs);
    EXPECT_EQ(options_parse({"--pace", "off", "--latency", "7"}, error)->latency(), 7u);
    for (const auto& args : std::vector<std::vector<std::string>>{{"--pace", "slow"}, {"--remove-after", "0"},
                                                                  {"--latency", "10001"}})
        EXPECT_FALSE(options_parse(args, error)) << args[0];
}

TEST(SimOptions, ListenAddresses) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        uint16_t port;
        const char* url;  // with the port bound, 4001
    };
    // Port 0 is accepted and the URL shows the port really bound, passed in as 4001. An IPv6 host
    // needs brackets, since in "::1:4001" the port could not be told from the address; the URL
    // puts them back. 65535 is the largest port, so 65536 is refused and not wrapped to 0.
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1", 0, "tcp://127.0.0.1:4001"},
        {"[::1]:2217", "::1", 2217, "tcp://[::1]:4001"},
        {"localhost:65535", "localhost", 65535, "tcp://localhost:4001"},
        {"127.0.0.1", nullptr, 0, ""},
        {"127.0.0.1:", nullptr, 0, ""},
        {":4001", nullptr, 0, ""},
        {"::1:4001", nullptr, 0, ""},
        {"[::1]", nullptr, 0, ""},
        {"[]:4001", nullptr, 0, ""},
        {"host:65536", nullptr, 0, ""},
        {"host:-1", nullptr, 0, ""},
        {"host:40x", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto parsed = listen_address_parse(c.text, error);
        if (c.host == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(listen_url(*parsed, 4001), c.url);
    }
}

// The worked example of the access bits, every condition through encode
// and decode, and bits whose inverted copies do not match.
TEST(SimAccess, AccessBits) {
    const protocol::DecodedAccess delivered =
        access_decode(card_default().blocks[7].data() + protocol::kAccessOffset);
    EXPECT_TRUE(delivered.valid);
    EXPECT_EQ(delivered.conditions, (Conditions{0, 0, 0, 1})) << "delivered: FF 07 80";
    // Condition 2 is 010 for the three data blocks and 1 is 001 for the trailer. Collected by bit
    // with the trailer on top, C1 = 0, C2 = 7 and C3 = 8. The bytes hold inverted C2 and C1 (8F),
    // C1 and inverted C3 (07), then C3 and C2 (87).
    EXPECT_EQ(access_encode({2, 2, 2, 1}), (std::array<uint8_t, 3>{0x8F, 0x07, 0x87}));
    for (uint8_t c = 0; c < 8; ++c) {
        // As c runs from 0 to 7, so do 7 - c and c xor 5 in another order. Each of the four places
        // therefore sees all eight conditions, and values that differ between places reveal a
        // mix-up.
        const Conditions each{c, static_cast<uint8_t>(7 - c), c, static_cast<uint8_t>(c ^ 5)};
        Block trailer{};
        const auto bytes = access_encode(each);
        std::copy(bytes.begin(), bytes.end(), trailer.begin() + protocol::kAccessOffset);
        EXPECT_EQ(access_decode(trailer.data() + protocol::kAccessOffset).conditions, each) << int{c};
        EXPECT_TRUE(protocol::access_bits_consistent(trailer)) << int{c};
        // Flips a single bit of C1 in byte 7 and leaves its inverted copy in byte 6, so the two no
        // longer match whatever c is.
        trailer[7] ^= 0x10;
        EXPECT_FALSE(protocol::access_bits_consistent(trailer)) << int{c};
    }
}

// A card whose sector 2 has data blocks of condition c and trailer 011, so
// that both keys authenticate.
Card card_with_sector2(uint8_t c) {
    // Block 8 keeps condition 0 and the purse blocks 9 and 10 get c. The access bytes start at
    // byte 6 of block 11, the trailer of sector 2; keys and GPB around them stay as delivered.
    Card card = card_default();
    const auto bytes = access_encode({0, c, c, 3});
    std::copy(bytes.begin(), bytes.end(), card.blocks[11].begin() + 6);
    return card;
}

// Increment is only made on a value file, with key A: file 02 of
// application 0001 is block 9, block 1 of sector 2.
TEST(SimAccess, IncrementByCondition) {
    // 110 allows increment with key B only.
    const bool allowed[8] = {true, false, false, false, false, false, false, false};
    for (uint8_t c = 0; c < 8; ++c) {
        Harness h({}, {}, card_with_sector2(c));
        run_steps(h, {{"open", "310011", "011A2B3C4D5E"}, {"key 1", "340001" + kFf, "01"},
                      {"key 2", "340002" + kFf, "01"}});
        // The value file starts at 500, and 05000000 adds 5: 505 is 1F9, or F9010000 low byte
        // first. Key 1 opens the file table and key 2 the value block, so a refusal with 80 and
        // not 81 comes from the access condition.
        EXPECT_EQ(h.ask("3C00010205000000"), allowed[c] ? "01F9010000" : "80") << "condition " << int{c};
    }
}

// What each key reads of a trailer: key A never, the access bits and GPB
// and key B by the trailer's condition; bits that do not match lock the
// sector.
TEST(SimAccess, TrailerPartsAndMalformedBits) {
    const std::string keyb = "B0B1B2B3B4B5";
    Card card = card_default();
    // Gives key B the bytes B0 to B5, different from key A, so that the tests can tell which key
    // opened the sector and whether key B was shown.
    for (std::size_t i = 0; i < kKeySize; ++i) card.blocks[11][kKeyBOffset + i] = static_cast<uint8_t>(0xB0 + i);
    const auto bytes = access_encode({0, 0, 0, 3});
    std::copy(bytes.begin(), bytes.end(), card.blocks[11].begin() + 6);
    const std::string bits = hex_text(bytes, '\0');
    Harness h({}, {}, card);
    // Under condition 011 the read shows zeros in place of both keys. Key A is refused even when
    // the access bits in the request are unchanged. Key B may write, and since it writes its own
    // value back, its slot stays good for the steps that follow.
    run_steps(h, {
        {"open", "310011", "011A2B3C4D5E"},
        {"key A", "340002" + kFf, "01"},
        {"key B", "340102" + keyb, "01"},
        {"key A reads the bits only", "32000B", "01000000000000" + bits + "69000000000000"},
        {"so does key B", "32010B", "01000000000000" + bits + "69000000000000"},
        {"key A may not change key B under 011", "33000B" + kFf + bits + "69" + kFf, "80"},
        {"nor key A itself", "33000BA0A1A2A3A4A5" + bits + "69" + keyb, "80"},
        {"key B may change key A", "33010BA0A1A2A3A4A5" + bits + "69" + keyb, "01"},
    });
    // Three zero bytes cannot match: where a bit is 0 its inverted copy has to be 1. The request
    // goes to the reader directly, command byte apart from the data, so that its note can be read
    // afterwards.
    const std::vector<uint8_t> malformed = bytes_of("010BA0A1A2A3A4A5" "000000" "69" + keyb);
    EXPECT_EQ(h.reader.handle(0x33, malformed).answer.status, status::kFailed) << "bits that do not match";
    EXPECT_NE(h.reader.take_note().find("would have locked sector 2 of a real card"), std::string::npos);
    EXPECT_EQ(h.ask("32010B"), "01000000000000" + bits + "69000000000000") << "and nothing changed";

    // With brick set, the same zero bytes are written and answered 01. Afterwards sector 2 answers
    // 80, not 81: the key still fits, but no access can be worked out from its bits. The trailer
    // is locked too, so the sector cannot be repaired through the reader.
    Harness bricking({.brick = true}, {}, card_default());
    run_steps(bricking, {
        {"open", "310011", "011A2B3C4D5E"},
        {"key A", "340002" + kFf, "01"},
        {"--brick writes them", "33000B" + kFf + "000000" "69" + kFf, "01"},
        {"and the sector is locked", "320008", "80"},
        {"for the trailer too", "32000B", "80"},
        {"another sector still works", "340003" + kFf, "01"},
        {"its block", "32000C", "01" + kZeros16},
    });
}

// The reader asks to keep every change before it answers; a change not
// kept is undone whole and answered 80, with a note for the log.
TEST(SimCard, ChangeNotKeptIsUndone) {
    Harness h;
    bool keep = true;
    // The keeper holds a reference to keep, so the test can switch it to failing halfway without
    // setting a new one. The error text is set in both cases but matters when false is returned.
    h.reader.set_keeper([&keep](const Card&, std::string& error) {
        error = "disk full";
        return keep;
    });
    run_steps(h, {{"open", "310011", "011A2B3C4D5E"}, {"key 4", "340004" + kFf, "01"},
                  {"a kept debit", "5100040000000064", "0184030000"}});
    keep = false;
    // A debit changes two blocks, and both must go back. The purse stays at 900 and the backup at
    // 1000; undoing the purse alone would leave 900 in the backup and lose the last restore point.
    run_steps(h, {{"a debit not kept", "5100040000000064", "80"},
                  {"the purse as before", "5300040000", "0184030000"},
                  {"and its backup", "5300040001", "01E8030000"}});
    EXPECT_EQ(h.reader.handle(0x51, bytes_of("00040000000001")).answer.status, status::kFailed);
    EXPECT_EQ(h.reader.take_note(), "change not kept (disk full): undone, answered 80");
}

// A removed card keeps its memory, and the host must open the card that
// comes in; --remove-after takes the card after N answered requests.
TEST(SimField, RemoveInsertAndRemoveAfter) {
    Harness h;
    // Open, load key and write are the three requests counted. The card leaves after the write has
    // been answered, so the host learns that it succeeded and the next read finds no card.
    h.session.remove_after(3);
    run_steps(h, {{"open", "310011", "011A2B3C4D5E"}, {"key 2", "340002" + kFf, "01"},
                  {"write", "330008" + kFf + kFf + "00000000", "01"}, {"gone", "320008", "00"},
                  {"open finds no card", "310011", "00"}});
    // A copy, because card() returns a reference to the reader's own card and card_insert is about
    // to replace that.
    Card back = h.reader.card();
    EXPECT_EQ(back.blocks[8][0], 0xFF) << "the card that left keeps the write";
    h.reader.card_insert(back);
    // No key is loaded here, yet the read succeeds once the card is open: the key slots belong to
    // the reader and outlast the card's removal.
    run_steps(h, {{"not yet open", "320008", "00"}, {"open", "310011", "011A2B3C4D5E"},
                  {"the write is there", "320008", "01" + kFf + kFf + "00000000"}});
}

TEST(SimControl, LinesAndStatus) {
    std::string error;
    struct Case {
        const char* line;
        ControlLine::Kind kind;
        const char* image;
    };
    // Blanks around a word and a carriage return at the end are ignored, and empty lines and lines
    // starting with # are valid and do nothing. An image name is optional for present, but swap is
    // refused without one.
    const Case good[] = {
        {"remove", ControlLine::Kind::remove, ""},   {"  present\r", ControlLine::Kind::present, ""},
        {"present b.img", ControlLine::Kind::present, "b.img"}, {"swap a", ControlLine::Kind::swap, "a"},
        {"status", ControlLine::Kind::status, ""},   {"", ControlLine::Kind::none, ""},
        {"# note", ControlLine::Kind::none, ""},
    };
    for (const Case& c : good) {
        const auto line = control_parse(c.line, error);
        ASSERT_TRUE(line) << c.line << ": " << error;
        EXPECT_EQ(line->kind, c.kind) << c.line;
        EXPECT_EQ(line->image, c.image) << c.line;
    }
    // A fault line takes its names with or without the leading dashes. It accepts fault settings
    // only, which is why --card is refused in the list below.
    const auto fault = control_parse("fault --e0 2 noise 3", error);
    ASSERT_TRUE(fault) << error;
    EXPECT_EQ(fault->faults.e0, 2u);
    EXPECT_EQ(fault->faults.noise, 3u);
    for (const char* bad : {"swap", "remove now", "present a b", "fault --card x", "fault --e0", "jump"})
        EXPECT_FALSE(control_parse(bad, error)) << bad;

    // A card can be named by its full path, its file name or the file name without extension. The
    // folder alone does not match.
    EXPECT_TRUE(card_name_matches("cards/b.img", "cards/b.img"));
    EXPECT_TRUE(card_name_matches("cards/b.img", "b.img"));
    EXPECT_TRUE(card_name_matches("cards/b.img", "b"));
    EXPECT_FALSE(card_name_matches("cards/b.img", "cards"));

    FieldStatus s;
    s.present = true;
    // The quotes in the name check the escaping, both as a single value and inside the list. The
    // whole text is compared, so the order of the fields is fixed as well.
    s.card = "a \"1\".img";
    s.cards = {s.card, "b"};
    s.speed = 9600;
    s.faults.noise = 3;
    EXPECT_EQ(status_json(s),
              "{\"present\":true,\"open\":false,\"card\":\"a \\\"1\\\".img\",\"cards\":[\"a \\\"1\\\".img\",\"b\"],"
              "\"speed\":9600,\"requests\":0,\"answered\":0,"
              "\"faults\":{\"after\":0,\"ignore\":0,\"e0\":0,\"bad_bcc\":0,\"noise\":3}}");
}

TEST(SimImage, RawForm) {
    Card card = card_default();
    card.blocks[63][15] = 0x7E;
    const std::string raw = image_raw(card);
    ASSERT_EQ(raw.size(), kRawImageSize);
    // Blocks follow each other without separators: byte 15 of block 63 lies at 63 * 16 + 15 =
    // 1023.
    EXPECT_EQ(static_cast<uint8_t>(raw[1023]), 0x7E);
    const auto back = image_raw_parse(raw);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->blocks, card.blocks);
    // An image one byte short is refused as a whole and not padded, since a lost byte would shift
    // the blocks after it.
    EXPECT_FALSE(image_raw_parse(raw.substr(1)));
}

}  // namespace
}  // namespace sim
