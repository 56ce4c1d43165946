// Key files and access conditions: what the tool reads from a user's files
// and from a card's trailers before it writes anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/access.h"
#include "common/keys.h"
#include "common/platform.h"
#include "common/failure.h"
#include "protocol/access.h"

namespace icrw::tool {
namespace {

using protocol::access_decode;
using protocol::access_encode;
using protocol::Conditions;

// Checks the access condition decoder, the key file parser, the private file calls and the quoting
// of user text against fixed inputs and expected words. Where a key file is refused, the tests
// look at the message as well as the failure, since it must not repeat a key. The file tests work
// on real files, links and a FIFO, so they need a POSIX system. Each test builds its own input,
// and PrivateFileTest adds a fresh folder, so the order of the tests does not matter.
TEST(AccessTest, DeliveryAndReadOnlyConfigurationsDecode) {
    const uint8_t delivery[3] = {0xFF, 0x07, 0x80};
    const protocol::DecodedAccess d = access_decode(delivery);
    EXPECT_TRUE(d.valid);
    // The first three conditions belong to the data blocks and the last to the sector's trailer.
    EXPECT_EQ(d.conditions, (Conditions{0, 0, 0, 1}));
    const uint8_t read_only[3] = {0x8F, 0x07, 0x87};
    const protocol::DecodedAccess r = access_decode(read_only);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.conditions, (Conditions{2, 2, 2, 1}));
    EXPECT_EQ(data_block_words(2), "read A or B, write never, increment never, decrement/transfer/restore never");
    EXPECT_EQ(data_block_words(3), "read B, write B, increment never, decrement/transfer/restore never");
    // A search from the end that may only start at 0 finds a match only at the very beginning, so
    // this tests what the text starts with.
    EXPECT_EQ(trailer_words(1).rfind("key A read never, write A; access bits read A, write A; key B read A", 0), 0u);
    EXPECT_NE(trailer_words(1).find("key B is readable"), std::string::npos);
    EXPECT_EQ(trailer_words(3).find("key B is readable"), std::string::npos);
}

TEST(AccessTest, EveryConfigurationRoundTripsAndAnyFlippedBitIsInvalid) {
    // The counter packs four conditions of 3 bits each, lowest first, so 4096 values cover them
    // all. 512, for example, is 512 >> 9 = 1 for the trailer and 0 for the rest: {0, 0, 0, 1}.
    for (int v = 0; v < 8 * 8 * 8 * 8; ++v) {
        const Conditions bits = {static_cast<uint8_t>(v & 7), static_cast<uint8_t>((v >> 3) & 7),
                                 static_cast<uint8_t>((v >> 6) & 7), static_cast<uint8_t>((v >> 9) & 7)};
        const protocol::AccessBytes bytes = access_encode(bits);
        const protocol::DecodedAccess a = access_decode(bytes.data());
        // An ASSERT ends the test at the first bad value, where an EXPECT could print thousands of
        // failures.
        ASSERT_TRUE(a.valid) << v;
        ASSERT_EQ(a.conditions, bits) << v;
        for (int flip = 0; flip < 24; ++flip) {
            protocol::AccessBytes bad = bytes;
            // Bit 13, for example, is bit 5 of byte 1. The 24 bits carry only 12 bits of
            // conditions, and the rest must expose a single wrong bit wherever it falls.
            bad[static_cast<std::size_t>(flip / 8)] ^= static_cast<uint8_t>(1 << (flip % 8));
            ASSERT_FALSE(access_decode(bad.data()).valid) << v << " bit " << flip;
        }
    }
}

TEST(AccessTest, LinesNameEachBlockAndTheManufacturerBlock) {
    uint8_t trailer[16] = {0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69};
    const std::vector<std::string> s0 = access_lines(trailer, 0);
    // Neighbouring data blocks with the same condition share a line: block 0 has its own, then
    // come blocks 1-2 and the trailer.
    ASSERT_EQ(s0.size(), 3u);
    EXPECT_EQ(s0[0], "block 0 [000]: manufacturer block, read-only");
    EXPECT_EQ(s0[1].rfind("blocks 1-2 [000]: read A or B", 0), 0u);
    EXPECT_EQ(s0[2].rfind("trailer 3 [001]: ", 0), 0u);
    // Sector 5 starts at block 5 * 4 = 20. Its three data blocks are alike here, so they make one
    // line.
    EXPECT_EQ(access_lines(trailer, 5)[0].rfind("blocks 20-22 [000]: read A or B, write A or B", 0), 0u);
    // Block 21 alone readable and writable with key B only (011).
    const protocol::AccessBytes mixed = access_encode({0, 3, 0, 1});
    std::copy(mixed.begin(), mixed.end(), trailer + protocol::kAccessOffset);
    const std::vector<std::string> s5 = access_lines(trailer, 5);
    // Block 21 now differs from both neighbours, so 20, 21 and 22 each get a line, and the trailer
    // makes four.
    ASSERT_EQ(s5.size(), 4u);
    EXPECT_EQ(s5[1].rfind("block 21 [011]: read B, write B", 0), 0u);
    trailer[6] = 0xFF;
    trailer[7] = 0x07;
    trailer[8] = 0x80;
    // This is the valid pattern written above with one bit changed, 0x07 to 0x17, so the decoder
    // must refuse it.
    trailer[7] = 0x17;
    EXPECT_NE(access_lines(trailer, 5)[0].find("invalid"), std::string::npos);
}

TEST(KeyFileTest, TextLinesGiveKeysBySectorAndMode) {
    const KeyFile k = parse_key_file("# sector  key A  key B\n"
                                     "0 ffffffffffff A0A1A2A3A4A5  # trailing comment\n"
                                     "\n"
                                     "  15\tB0B1B2B3B4B5 -\r\n",
                                     "k.txt");
    // Lower case digits come back in upper case, so later comparisons need not care how the user
    // typed them.
    EXPECT_EQ(k.a[0], "FFFFFFFFFFFF");
    EXPECT_EQ(k.b[0], "A0A1A2A3A4A5");
    EXPECT_EQ(k.a[15], "B0B1B2B3B4B5");
    // A dash leaves the key unset, and so does a sector that no line mentions, such as 1.
    EXPECT_FALSE(k.b[15]);
    EXPECT_FALSE(k.a[1]);
}

TEST(KeyFileTest, FaultsNameTheLine) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"0 FFFFFFFFFFFF\n", "k.txt line 1: a line is a sector number, key A and key B"},
        {"\n16 FFFFFFFFFFFF FFFFFFFFFFFF\n", "k.txt line 2: a sector is a number from 0 to 15"},
        {"x FFFFFFFFFFFF FFFFFFFFFFFF\n", "line 1: a sector is a number"},
        {"3 FFFFFFFFFFFF FFFFFFFFFFFF\n3 FFFFFFFFFFFF -\n", "k.txt line 2: sector 3 is given twice"},
        {"3 FFFFFFFFFFF FFFFFFFFFFFF\n", "k.txt line 1: key A must be 12 hex digits: it has 11 characters"},
        {"3 FFFFFFFFFFFF FFFFFGFFFFFF\n", "k.txt line 1: key B must be 12 hex digits: character 6 is not a hex digit"},
        {"3 GGGGGGGGGGGG -\n", "key A must be 12 hex digits: character 1"},
    };
    for (const Case& c : cases) {
        try {
            parse_key_file(c.text, "k.txt");
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const CommandFailure& f) {
            EXPECT_EQ(f.problem.exit_code, kExitUsage);
            // The expected words are looked for anywhere in the message, so a case may leave out
            // the file's name.
            EXPECT_NE(f.problem.message.find(c.says), std::string::npos) << f.problem.message;
            // A wrong key is most of a key: the message never quotes it.
            EXPECT_EQ(f.problem.message.find("FFFFFFFFFFF"), std::string::npos) << f.problem.message;
            EXPECT_EQ(f.problem.message.find("GGGGGGGGGGGG"), std::string::npos) << f.problem.message;
            EXPECT_EQ(f.problem.message.find("FFFFFG"), std::string::npos) << f.problem.message;
        }
    }
}

TEST(KeyFileTest, ACardImageGivesTheKeysOfItsTrailers) {
    // 16 sectors of 4 blocks of 16 bytes make 1024 bytes.
    std::string image(1024, '\0');
    for (int s = 0; s < 16; ++s) {
        // The trailer is the last block of its sector: for sector 7 it is block 31, at byte 496,
        // with key A at 496 to 501 and key B at 506 to 511.
        const std::size_t t = static_cast<std::size_t>(s * 4 + 3) * 16;
        for (int i = 0; i < 6; ++i) {
            // Key A varies by sector and key B by position, so a wrong sector shows in one and a
            // wrong byte order in the other.
            image[t + static_cast<std::size_t>(i)] = static_cast<char>(0xA0 + s);
            image[t + 10 + static_cast<std::size_t>(i)] = static_cast<char>(0xB0 + i);
        }
    }
    const KeyFile k = parse_key_file(image, "card.bin");
    EXPECT_EQ(k.a[0], "A0A0A0A0A0A0");
    EXPECT_EQ(k.a[15], "AFAFAFAFAFAF");
    EXPECT_EQ(k.b[7], "B0B1B2B3B4B5");
}

// A folder of its own for each test, removed at its end.
class PrivateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "icrw-keys-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place. dir_ is set only after it
        // succeeds, so TearDown never works on the bare pattern.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string file(const char* name, const std::string& contents, mode_t mode) {
        const std::string path = (dir_ / name).string();
        // The stream is a temporary that closes at the end of this statement, so the contents are
        // written before the mode changes. Setting the mode explicitly keeps the umask out of it.
        std::ofstream(path) << contents;
        ::chmod(path.c_str(), mode);
        return path;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // lstat looks at the name itself, so a link is reported as a link; contents() would follow it.
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode;
    }
    std::filesystem::path dir_;
};

TEST_F(PrivateFileTest, AKeyFileOthersMayReadIsRefusedNamingChmod) {
    // Each mode leaves the owner read and write, so the next round can write the same file again.
    // 0620 grants the group no reading, only writing, and is refused too.
    for (const mode_t mode : {0640, 0604, 0620, 0660, 0644}) {
        const std::string path = file("keys.txt", "0 FFFFFFFFFFFF -\n", mode);
        try {
            read_secret_file(path, "key file", 4096);
            ADD_FAILURE() << std::oct << mode << " was accepted";
        } catch (const CommandFailure& f) {
            EXPECT_EQ(f.problem.exit_code, kExitUsage);
            EXPECT_EQ(f.problem.message, "the key file " + path +
                                             " may be read by other users: make it yours alone with chmod 600 " + path);
        }
    }
    const std::string path = file("keys.txt", "0 FFFFFFFFFFFF -\n", 0600);
    // 2 characters for the sector and space, 12 for the key, 2 for the space and dash and 1 for
    // the newline make 17.
    EXPECT_EQ(read_secret_file(path, "key file", 4096).size(), 17u);
    // The permissions of the file a link leads to are what count.
    std::filesystem::create_symlink(path, dir_ / "link.txt");
    ::chmod(path.c_str(), 0644);
    EXPECT_THROW(read_secret_file((dir_ / "link.txt").string(), "key file", 4096), CommandFailure);
}

TEST_F(PrivateFileTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    // A plain open of a FIFO for reading waits for a writer. None ever comes here, so a reader
    // that waited would hang the test.
    const std::string fifo = (dir_ / "keys.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(read_whole_file(fifo, 4096, true, bytes), FileRead::not_regular);
    EXPECT_EQ(read_whole_file(dir_.string(), 4096, true, bytes), FileRead::not_regular);
    EXPECT_EQ(read_whole_file((dir_ / "none").string(), 4096, true, bytes), FileRead::missing);
    EXPECT_EQ(read_whole_file(file("big", std::string(5000, 'x'), 0600), 4096, true, bytes), FileRead::too_large);
    // A key typed where the file's name belongs is not quoted back.
    try {
        read_secret_file("A0A1A2A3A4A5", "key file", 4096);
        ADD_FAILURE() << "a missing file was read";
    } catch (const CommandFailure& f) {
        EXPECT_EQ(f.problem.message, kKeyOnCommandLine);
    }
}

TEST_F(PrivateFileTest, APrivateFileIsWrittenOwnerOnlyAndNeverThroughALink) {
    const std::string victim = file("victim", "keep", 0644);
    const std::string target = (dir_ / "card.bin").string();
    // Links planted at the target and at the temporary file's first name.
    std::filesystem::create_symlink(victim, target);
    std::filesystem::create_symlink(victim, target + ".partial");
    // With no mask in force, the mode 0600 expected below has to come from the function itself.
    // The old mask is put back before the first assertion, so a failure cannot leave it changed.
    const mode_t mask = ::umask(0);
    const std::string failure = write_private_file(target, {'k', 'e', 'y', 's'});
    ::umask(mask);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(contents(victim), "keep");
    // A regular file here shows that the link was replaced, and the unchanged victim shows that
    // nothing was written through it.
    EXPECT_TRUE(S_ISREG(mode_of(target)));
    EXPECT_EQ(mode_of(target) & 07777, 0600u);
    EXPECT_EQ(contents(target), "keys");
    // The planted link survives because its name was taken and another was used. The folder then
    // holds three entries: victim, card.bin and this link.
    EXPECT_TRUE(std::filesystem::is_symlink(target + ".partial"));
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 3);
    // An existing file shared with others is replaced by an owner-only one.
    const std::string shared = file("shared.bin", "old", 0644);
    ASSERT_EQ(write_private_file(shared, {'n', 'e', 'w'}), "");
    EXPECT_EQ(mode_of(shared) & 07777, 0600u);
    EXPECT_EQ(contents(shared), "new");
    // A folder that does not exist is a failure with the system's words.
    EXPECT_NE(write_private_file((dir_ / "no" / "card.bin").string(), {'x'}), "");
}

TEST(QuotingTest, TheUserTextIsEscapedAndCutToEightyCharacters) {
    EXPECT_EQ(shown("read 4"), "read 4");
    // The backslash is doubled so that a typed one cannot be mistaken for the start of an escape.
    EXPECT_EQ(shown("a\tb\r\n\x1B[2J\x7F\\"), "a\\tb\\r\\n\\x1B[2J\\x7F\\\\");
    EXPECT_EQ(shown("钱包\xFF\xC2\x85"), "钱包\\xFF\\xC2\\x85");  // a bad byte, a C1 control
    EXPECT_EQ(shown(std::string(80, 'x')), std::string(80, 'x'));
    // 77 characters and the three dots fill the 80 exactly.
    EXPECT_EQ(shown(std::string(81, 'x')), std::string(77, 'x') + "...");
    // An escape is never cut in half, and counts as what it shows.
    const std::string cut = shown(std::string(75, 'x') + "\x01\x01");
    // The two escapes would make 75 + 8 = 83 characters. Beside the dots there is room for 77, and
    // even one escape would reach 79, so both are dropped.
    EXPECT_EQ(cut, std::string(75, 'x') + "...");
    EXPECT_LE(shown(std::string(300, '\x01')).size(), 80u);
    EXPECT_EQ(shown(std::string(100, '\x01')).substr(0, 8), "\\x01\\x01");
}

TEST(QuotingTest, KeysAreShownByLengthAndPositionOnly) {
    // The message keeps its shape, but a run of 12 or 16 digits gives way to its length.
    EXPECT_EQ(without_key_runs("not expected: A0A1A2A3A4A5 4 FFFFFFFFFFFFFFFF"),
              "not expected: (12 hex digits) 4 (16 hex digits)");
    // Ordinary numbers must stay readable; the longest here has 10 digits.
    EXPECT_EQ(without_key_runs("block 12 of 0001/01, 2147483647"), "block 12 of 0001/01, 2147483647");
    EXPECT_EQ(hex_fault("A0A1A2A3A4A", 12), "it has 11 characters");
    // The X is the eighth character, counted from 1.
    EXPECT_EQ(hex_fault("A0A1A2AXA4A5", 12), "character 8 is not a hex digit");
    EXPECT_EQ(hex_fault("a0a1a2a3a4a5", 12), "");
    EXPECT_TRUE(looks_like_key("a0a1a2a3a4a5"));
    EXPECT_FALSE(looks_like_key("keys.txt"));
    EXPECT_FALSE(looks_like_key("A0A1A2A3A4"));
}

}  // namespace
}  // namespace icrw::tool
