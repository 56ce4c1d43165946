// The card's own rules through the library: the access conditions of the
// trailers for both keys, a malformed trailer refused or bricking its
// sector, and value operations that keep a value block's address byte.
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace icrw_it {
namespace {

constexpr int32_t kErrorAuthentication = 21;
constexpr int32_t kErrorBlockRead = 12;
constexpr int32_t kErrorBlockWrite = 13;
constexpr int32_t kErrorKeyWrite = 8;
constexpr int32_t kErrorPurse = 15;  // "读卡失败。", the purse group's failure
const std::string kKeyB = "B0B1B2B3B4B5";

// Access bytes 6-8 of a trailer: data blocks of condition data (C1C2C3 as a
// number), the trailer of condition trailer.
std::string access_bytes(int data, int trailer) {
    int c1 = 0, c2 = 0, c3 = 0;
    for (int n = 0; n < 4; ++n) {
        const int c = n == 3 ? trailer : data;
        c1 |= (c >> 2 & 1) << n;
        c2 |= (c >> 1 & 1) << n;
        c3 |= (c & 1) << n;
    }
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", (~c2 & 0xF) << 4 | (~c1 & 0xF), c1 << 4 | (~c3 & 0xF),
                  c3 << 4 | c2);
    return text;
}

// A value block of value v (at most 255 here) with address byte a.
std::string value_block(int v, int a) {
    char text[40];
    std::snprintf(text, sizeof text, "%02X000000%02XFFFFFF%02X000000%02X%02X%02X%02X", v, ~v & 0xFF, v, a,
                  ~a & 0xFF, a, ~a & 0xFF);
    return text;
}

using CardRules = SimTest;

// Sectors 8 to 15 get the eight data-block conditions (trailer 011, so key
// B is a key), each with a purse in blocks 1 and 2; then every operation is
// tried with both keys.
TEST_F(CardRules, EachAccessConditionForBothKeys) {
    start_sim(41);
    open_with_card();
    struct Rights {
        int condition;
        bool read_a, read_b, write_a, write_b, decrement_a, decrement_b;
    };
    const Rights table[] = {
        {0, true, true, true, true, true, true},      {1, true, true, false, false, true, true},
        {2, true, true, false, false, false, false},  {3, false, true, false, true, false, false},
        {4, true, true, false, true, false, false},   {5, false, true, false, false, false, false},
        {6, true, true, false, true, true, true},     {7, false, false, false, false, false, false},
    };
    for (const Rights& r : table) {
        const int sector = 8 + r.condition;
        ASSERT_EQ(loadkey_h(0, sector, kDefaultKey.c_str()), kResultOk);
        for (int b = 1; b <= 2; ++b)
            ASSERT_EQ(writeblock_h(0, 4 * sector + b, value_block(200, 0x40 + b).c_str()), kResultOk);
        const std::string trailer = kDefaultKey + access_bytes(r.condition, 3) + "69" + kKeyB;
        ASSERT_EQ(writekey_h(0, sector, trailer.c_str()), kResultOk) << "sector " << sector;
        ASSERT_EQ(loadkey_h(1, sector, kKeyB.c_str()), kResultOk);
    }
    for (const Rights& r : table) {
        const int sector = 8 + r.condition;
        const int block = 4 * sector + 1;
        for (int mode = 0; mode < 2; ++mode) {
            const std::string where = "condition " + std::to_string(r.condition) + (mode == 0 ? " key A" : " key B");
            char text[40] = {};
            const bool read = mode == 0 ? r.read_a : r.read_b;
            EXPECT_EQ(readblock_h(mode, block, text), read ? kResultOk : kResultFailed) << where;
            EXPECT_EQ(error_number(), read ? 0 : kErrorBlockRead) << where;
            const bool write = mode == 0 ? r.write_a : r.write_b;
            EXPECT_EQ(writeblock_h(mode, block, value_block(200, 0x41).c_str()), write ? kResultOk : kResultFailed)
                << where;
            EXPECT_EQ(error_number(), write ? 0 : kErrorBlockWrite) << where;
            const bool decrement = mode == 0 ? r.decrement_a : r.decrement_b;
            int32_t value = 0;
            EXPECT_EQ(decrement_purse(mode, sector, 1, &value), decrement ? kResultOk : kResultFailed) << where;
            EXPECT_EQ(error_number(), decrement ? 0 : kErrorPurse) << where;
            EXPECT_EQ(check_purse(mode, sector, 0, &value), read ? kResultOk : kResultFailed) << where;
        }
    }
}

// Under the delivered trailer (001) key B can be read, so it is no key;
// under 011 it cannot, and it is.
TEST_F(CardRules, ReadableKeyBCannotAuthenticate) {
    start_sim(42);
    open_with_card({5});
    char text[40] = {};
    ASSERT_EQ(loadkey_h(1, 5, kDefaultKey.c_str()), kResultOk);
    EXPECT_EQ(readblock_h(1, 20, text), kResultFailed);
    EXPECT_EQ(error_number(), kErrorAuthentication);
    EXPECT_EQ(readblock_h(0, 23, text), kResultOk);
    EXPECT_EQ(std::string(text), "000000000000FF078069" + kDefaultKey) << "key A reads as zeros, key B as data";

    ASSERT_EQ(writekey_h(0, 5, (kDefaultKey + access_bytes(0, 3) + "69" + kKeyB).c_str()), kResultOk);
    ASSERT_EQ(loadkey_h(1, 5, kKeyB.c_str()), kResultOk);
    EXPECT_EQ(readblock_h(1, 20, text), kResultOk);
    EXPECT_EQ(readblock_h(1, 23, text), kResultOk);
    EXPECT_EQ(std::string(text), "000000000000" + access_bytes(0, 3) + "69000000000000") << "key B is hidden now";
    // Under 011 key A may no longer write the trailer's parts.
    EXPECT_EQ(writekey_h(0, 5, ("A0A1A2A3A4A5" + access_bytes(0, 3) + "69" + kKeyB).c_str()), kResultFailed);
    EXPECT_EQ(error_number(), kErrorKeyWrite);
    EXPECT_EQ(writekey_h(1, 5, ("A0A1A2A3A4A5" + access_bytes(0, 3) + "69" + kKeyB).c_str()), kResultOk);
}

// Access bits that do not match their inverted copies: refused (and the
// log says what a real card would have done), or with --brick written, and
// the sector is then locked for good.
TEST_F(CardRules, MalformedTrailerRefusedOrBricked) {
    for (const bool brick : {false, true}) {
        SCOPED_TRACE(brick ? "--brick" : "refused");
        const std::string log = dir.file(brick ? "brick.log" : "refuse.log");
        std::vector<std::string> args{"--log", log};
        if (brick) args.push_back("--brick");
        start_sim(43, args);
        open_with_card({6});
        EXPECT_EQ(writekey_h(0, 6, (kDefaultKey + "000000" + "69" + kDefaultKey).c_str()),
                  brick ? kResultOk : kResultFailed);
        char text[40] = {};
        EXPECT_EQ(readblock_h(0, 24, text), brick ? kResultFailed : kResultOk) << "the sector's data block";
        EXPECT_EQ(writekey_h(0, 6, (kDefaultKey + "FF078069" + kDefaultKey).c_str()),
                  brick ? kResultFailed : kResultOk)
            << "a locked sector stays locked";
        ASSERT_EQ(sim->stop(), 0) << sim->errors();
        const std::string frames = file_text(log);
        EXPECT_EQ(count_of(frames, "would have locked sector 6 of a real card"), brick ? 0u : 1u) << frames;
        EXPECT_EQ(count_of(frames, "sector 6 is locked for good"), brick ? 1u : 0u) << frames;
        TearDown();
        sim.reset();
    }
}

// Increment, decrement and restore change a value block's value and leave
// its address byte; only a plain write sets it.
TEST_F(CardRules, ValueOperationsKeepTheAddressByte) {
    start_sim(44);
    open_with_card({7});
    ASSERT_EQ(writeblock_h(0, 29, value_block(100, 0x5A).c_str()), kResultOk);
    ASSERT_EQ(writeblock_h(0, 30, value_block(0, 0xC3).c_str()), kResultOk);
    int32_t value = 0;
    ASSERT_EQ(decrement_purse(0, 7, 30, &value), kResultOk);
    EXPECT_EQ(value, 70);
    char text[40] = {};
    ASSERT_EQ(readblock_h(0, 29, text), kResultOk);
    EXPECT_EQ(std::string(text), value_block(70, 0x5A));
    ASSERT_EQ(readblock_h(0, 30, text), kResultOk);
    EXPECT_EQ(std::string(text), value_block(100, 0xC3)) << "the backup keeps its own address";
    ASSERT_EQ(restore_purse(0, 7, 0), kResultOk);
    ASSERT_EQ(readblock_h(0, 29, text), kResultOk);
    EXPECT_EQ(std::string(text), value_block(100, 0x5A));

    // The value file 02 of application 0001 (blocks 9 and 10) starts as
    // written by a plain write with address 09.
    ASSERT_EQ(loadkey_h(0, 1, kDefaultKey.c_str()), kResultOk);
    ASSERT_EQ(loadkey_h(0, 2, kDefaultKey.c_str()), kResultOk);
    ASSERT_EQ(writeblock_h(0, 9, value_block(50, 0x77).c_str()), kResultOk);
    char answer[16] = {};
    ASSERT_EQ(increment("0001", "02", 5, answer), kResultOk);
    ASSERT_EQ(decrement("0001", "02", 2, answer), kResultOk);
    ASSERT_EQ(readblock_h(0, 9, text), kResultOk);
    EXPECT_EQ(std::string(text), value_block(53, 0x77));
}

}  // namespace
}  // namespace icrw_it
