// Whole sessions through the shared library against icrw-sim: the real
// serial stack on a pseudo-terminal, the real frames. Each test has its own
// simulator and COM number, so ctest can run them side by side.
#include <cstring>

#include "sim_fixture.h"

namespace icrw_it {
namespace {

// Error numbers of the message groups that these sessions reach.
constexpr int32_t kErrorNone = 0;
constexpr int32_t kErrorNoCard = 1;
constexpr int32_t kErrorCommand = 1;  // "命令错误。" of the APDU commands
constexpr int32_t kErrorSelect = 4;
constexpr int32_t kErrorAuthentication = 21;
constexpr int32_t kErrorLength = 25;
constexpr int32_t kErrorPurseShort = 30;

std::string hex_of(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

using ReaderSession = SimTest;

// The speed probe finds a reader at 9600 on its second attempt; the
// line-speed change then moves reader and port together.
TEST_F(ReaderSession, ProbeBeepInformationSpeedChangeClose) {
    const std::string log = dir.file("frames.log");
    start_sim(11, {"--baud", "9600", "--log", log});
    ASSERT_EQ(open(), kResultOk);
    EXPECT_EQ(error_number(), kErrorNone);
    EXPECT_EQ(count_of(file_text(log), "at 115200 bps not understood (reader at 9600 bps)"), 1u)
        << "the first probe attempt, at the remembered 115200, goes unanswered";
    EXPECT_EQ(beep_command(1, 500), kResultOk);
    unsigned char info[8] = {};
    ASSERT_EQ(getreaderinfo(info), kResultOk);
    EXPECT_EQ(hex_of(info, 7), "49435257010000") << "ICRW, version 1.0, then the zero byte";
    ASSERT_EQ(changebaudrate(38400), kResultOk);
    EXPECT_EQ(getreaderinfo(info), kResultOk) << "the simulator answers at the new speed";
    EXPECT_EQ(count_of(file_text(log), "reader now at 38400 bps"), 1u);
    EXPECT_EQ(close_reader(), kResultOk);
    // The next open starts at the remembered 38400, where the reader now is.
    ASSERT_EQ(open(), kResultOk);
    EXPECT_EQ(close_reader(), kResultOk);
}

using BlockSession = SimTest;

TEST_F(BlockSession, ReadWriteWrongKeyAndWriteKey) {
    // Lenient: it reads a trailer with key B, which the delivered access
    // bits make readable and so refuse as a key.
    start_sim(12, {"--lenient"});
    open_with_card({2});
    unsigned char serial[8] = {};
    ASSERT_EQ(opencard(serial), kResultOk);
    EXPECT_EQ(hex_of(serial, 6), kSerial + "00");

    const unsigned char data[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    ASSERT_EQ(writeblock(0, 8, data), kResultOk);
    unsigned char back[17] = {};
    ASSERT_EQ(readblock(0, 8, back), kResultOk);
    EXPECT_EQ(hex_of(back, 16), hex_of(data, 16));

    // A key that is not the sector's key A fails authentication.
    ASSERT_EQ(loadkey_h(0, 5, "112233445566"), kResultOk);
    char text[40] = {};
    EXPECT_EQ(readblock_h(0, 20, text), kResultFailed);
    EXPECT_EQ(error_number(), kErrorAuthentication);

    // write key: sector 6 gets key A A0A1A2A3A4A5; the old slot stops
    // working, the new key and the untouched key B work.
    ASSERT_EQ(loadkey_h(0, 6, kDefaultKey.c_str()), kResultOk);
    ASSERT_EQ(writekey_h(0, 6, ("A0A1A2A3A4A5FF078069" + kDefaultKey).c_str()), kResultOk);
    EXPECT_EQ(readblock_h(0, 24, text), kResultFailed);
    EXPECT_EQ(error_number(), kErrorAuthentication);
    ASSERT_EQ(loadkey_h(0, 6, "A0A1A2A3A4A5"), kResultOk);
    EXPECT_EQ(readblock_h(0, 24, text), kResultOk);
    const unsigned char key_b[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(loadkey(1, 6, key_b), kResultOk);
    EXPECT_EQ(readblock_h(1, 27, text), kResultOk);
    EXPECT_EQ(std::string(text), "000000000000FF078069" + kDefaultKey) << "key A reads back as zeros";

    ASSERT_EQ(closecard(), kResultOk);
    EXPECT_EQ(readblock_h(0, 8, text), kResultFailed);
    EXPECT_EQ(error_number(), kErrorNoCard) << "a closed card is not in the field";
    EXPECT_EQ(close_reader(), kResultOk);
}

using FileSession = SimTest;

// File 01 of application 0001 is three blocks on two sectors; a range from
// byte 10 to byte 39 spans all three.
TEST_F(FileSession, SelectAndFileRangesAcrossBlocks) {
    start_sim(13);
    open_with_card({1, 2});
    EXPECT_EQ(selectadf(), kResultOk);
    EXPECT_EQ(verifycard(), kResultOk);
    EXPECT_EQ(selectadf_x("0001"), kResultOk);
    EXPECT_EQ(selectadf_x("0009"), kResultFailed);
    EXPECT_EQ(error_number(), kErrorSelect);

    std::string range;
    for (int i = 0; i < 10; ++i) range += "112233";
    ASSERT_EQ(writefile_h("0001", "01", 10, static_cast<int32_t>(range.size()), range.c_str()), kResultOk);
    char text[128] = {};
    ASSERT_EQ(readfile_h("0001", "01", 10, 30, text), kResultOk);
    EXPECT_EQ(std::string(text), range);
    ASSERT_EQ(readfile_x_h("0001", "0001", 9, 3, text), kResultOk);
    EXPECT_EQ(std::string(text), "001122") << "the byte before the range is untouched";

    const unsigned char bytes[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};
    ASSERT_EQ(writefile_x("0001", "0001", 44, 4, bytes), kResultOk);
    unsigned char back[8] = {};
    ASSERT_EQ(readfile("0001", "01", 43, 5, back), kResultOk);
    EXPECT_EQ(hex_of(back, 5), "00DEADBEEF") << "the end of the file";

    EXPECT_EQ(readfile_h("0001", "01", 40, 10, text), kResultFailed) << "bytes 48 and 49 lie past the file";
    EXPECT_EQ(error_number(), kErrorLength);
    EXPECT_EQ(close_reader(), kResultOk);
}

using PurseSession = SimTest;

TEST_F(PurseSession, DebitToInsufficientAmountAndRestore) {
    start_sim(14);
    open_with_card({1, 2, 4});
    int32_t value = 0;
    ASSERT_EQ(check_purse(0, 4, 0, &value), kResultOk);
    EXPECT_EQ(value, 1000);
    EXPECT_EQ(decrement_purse(0, 4, 1001, &value), kResultFailed);
    EXPECT_EQ(error_number(), kErrorPurseShort);
    ASSERT_EQ(decrement_purse(0, 4, 300, &value), kResultOk);
    EXPECT_EQ(value, 700);
    ASSERT_EQ(decrement_purse(0, 4, 700, &value), kResultOk);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(decrement_purse(0, 4, 1, &value), kResultFailed);
    EXPECT_EQ(error_number(), kErrorPurseShort);
    ASSERT_EQ(restore_purse(0, 4, 0), kResultOk);
    ASSERT_EQ(check_purse(0, 4, 0, &value), kResultOk);
    EXPECT_EQ(value, 700) << "restore undoes the last debit";

    ASSERT_EQ(check_purse_file("0001", "02", 0, &value), kResultOk);
    EXPECT_EQ(value, 500);
    ASSERT_EQ(decrement_purse_file("0001", "02", 200, &value), kResultOk);
    EXPECT_EQ(value, 300);
    ASSERT_EQ(restore_purse_file("0001", "02", 0), kResultOk);
    ASSERT_EQ(check_purse_file("0001", "02", 0, &value), kResultOk);
    EXPECT_EQ(value, 500);

    char out[16] = {};
    ASSERT_EQ(decrement("0001", "02", 100, out), kResultOk);
    EXPECT_EQ(std::string(out), "90010000") << "400, least significant byte first";
    ASSERT_EQ(increment("0001", "02", 100, out), kResultOk);
    EXPECT_EQ(std::string(out), "F4010000");

    ASSERT_EQ(progetbalance("1001", &value), kResultOk);
    EXPECT_EQ(value, 10000);
    ASSERT_EQ(prodecrement_h("1001", 1000, "20240102030405", out), kResultOk);
    EXPECT_EQ(std::string(out), "28230000");
    const unsigned char when[7] = {0x20, 0x24, 0x01, 0x02, 0x03, 0x04, 0x05};
    unsigned char balance[5] = {};
    ASSERT_EQ(prodecrement("1001", 9000, when, balance), kResultOk);
    EXPECT_EQ(hex_of(balance, 5), "0000000000");
    EXPECT_EQ(close_reader(), kResultOk);
}

using ApduSession = SimTest;

TEST_F(ApduSession, CpuCardAndSam) {
    start_sim(15);
    open_with_card();
    char out[512] = {};
    ASSERT_EQ(pro_command_h("00a40000021001", out), kResultOk) << "lower-case APDU text";
    EXPECT_EQ(std::string(out), "9000");
    ASSERT_EQ(pro_command_h("805C000204", out), kResultOk);
    EXPECT_EQ(std::string(out), "000027109000");
    ASSERT_EQ(pro_command_h("0084000008", out), kResultOk);
    EXPECT_EQ(std::strlen(out), 20u);
    EXPECT_EQ(std::string(out).substr(16), "9000");

    // The byte form measures its APDU up to the first zero byte: 80 5C
    // alone is no APDU, and the reader says so.
    const unsigned char balance_apdu[] = {0x80, 0x5C, 0x00, 0x02, 0x04, 0x00};
    unsigned char response[256] = {};
    EXPECT_EQ(pro_command(balance_apdu, response), kResultFailed);
    EXPECT_EQ(error_number(), kErrorCommand);
    const unsigned char debit_apdu[] = {0x80, 0x54, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0x00};
    ASSERT_EQ(pro_command(debit_apdu, response), kResultOk);
    EXPECT_EQ(hex_of(response, 2), "6A86") << "P1 P2 of the debit are 00 00";

    EXPECT_EQ(close_pro(), kResultOk);
    ASSERT_EQ(pro_command_h("805C000204", out), kResultOk);
    EXPECT_EQ(std::string(out), "6985") << "after close_pro the application must be selected again";

    ASSERT_EQ(sam_reset_h(out), kResultOk);
    EXPECT_EQ(std::string(out), "3B0449435257");
    unsigned char atr[256] = {};
    ASSERT_EQ(sam_reset(atr), kResultOk);
    EXPECT_EQ(hex_of(atr, 7), "3B044943525700");
    ASSERT_EQ(sam_command_h("0084000004", out), kResultOk);
    EXPECT_EQ(std::strlen(out), 12u);
    const unsigned char sam_bad_class[] = {0xFF, 0x01, 0x01, 0x01, 0x00};
    ASSERT_EQ(sam_command(sam_bad_class, response), kResultOk);
    EXPECT_EQ(hex_of(response, 2), "6E00");
    EXPECT_EQ(close_reader(), kResultOk);
}

using EmptyField = SimTest;

TEST_F(EmptyField, CardCommandsFindNoCard) {
    start_sim(16, {"--no-card"});
    ASSERT_EQ(open(), kResultOk);
    char text[40] = {};
    EXPECT_EQ(opencard_h(text), kResultFailed);
    EXPECT_EQ(error_number(), kErrorNoCard);
    EXPECT_EQ(std::string(text), "") << "no serial number";
    EXPECT_EQ(readblock_h(0, 4, text), kResultFailed);
    EXPECT_EQ(error_number(), kErrorNoCard);
    EXPECT_EQ(sam_reset_h(text), kResultOk) << "the SAM is in the reader";
    EXPECT_EQ(close_reader(), kResultOk);
}

using CardImage = SimTest;

// What one simulator run writes, the next run reads: the image is saved
// after every change.
TEST_F(CardImage, SurvivesARestart) {
    const std::string image = dir.file("card.txt");
    start_sim(17, {"--card", image});
    open_with_card({2, 4});
    ASSERT_EQ(writeblock_h(0, 8, "CAFEF00D000000000000000000000000"), kResultOk);
    int32_t value = 0;
    ASSERT_EQ(decrement_purse(0, 4, 250, &value), kResultOk);
    ASSERT_EQ(close_reader(), kResultOk);
    ASSERT_EQ(sim->stop(), 0);
    EXPECT_NE(file_text(image).find("block 08 CAFEF00D000000000000000000000000"), std::string::npos);

    start_sim(17, {"--card", image});
    open_with_card({2, 4});
    char text[40] = {};
    ASSERT_EQ(readblock_h(0, 8, text), kResultOk);
    EXPECT_EQ(std::string(text), "CAFEF00D000000000000000000000000");
    ASSERT_EQ(check_purse(0, 4, 0, &value), kResultOk);
    EXPECT_EQ(value, 750);
    EXPECT_EQ(close_reader(), kResultOk);
}

}  // namespace
}  // namespace icrw_it
