// The card image files: a change that cannot be saved is undone and
// answered as a failure, an image is served by one simulator at a time,
// the raw 1024-byte form round-trips byte for byte, and neither the image
// nor the log is written through a planted link or left readable to all.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim_fixture.h"

namespace icrw_it {
namespace {

constexpr int32_t kErrorBlockWrite = 13;
const std::string kPattern = "00112233445566778899AABBCCDDEEFF";

// 64 blocks: serial 1A2B3C4D5E in block 0, delivered trailers, and block n
// of the others filled with n.
std::string raw_card() {
    std::string bytes(1024, '\0');
    const unsigned char block0[16] = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x1E, 'r', 'a', 'w'};
    for (int i = 0; i < 16; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(block0[i]);
    const unsigned char trailer[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                       0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (std::size_t b = 1; b < 64; ++b)
        for (std::size_t i = 0; i < 16; ++i)
            bytes[16 * b + i] = static_cast<char>(b % 4 == 3 ? trailer[i] : static_cast<unsigned char>(b));
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

using Image = SimTest;

// A file size limit below the image's size stands for a full disk: every
// save fails. The write is answered as failed, reads show the old block,
// and a restart finds nothing lost.
TEST_F(Image, SaveThatFailsIsAnsweredAsAFailedWrite) {
    const std::string image = dir.file("card.img");
    const std::string log = dir.file("frames.log");
    {
        SimProcess first({"--card", image});
        ASSERT_TRUE(first.ready());
        ASSERT_EQ(first.stop(), 0);
    }
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    start_sim(61, {"--card", image, "--log", log});
    setrlimit(RLIMIT_FSIZE, &saved);
    open_with_card({2});
    EXPECT_EQ(writeblock_h(0, 8, kPattern.c_str()), kResultFailed);
    EXPECT_EQ(error_number(), kErrorBlockWrite);
    char text[40] = {};
    ASSERT_EQ(readblock_h(0, 8, text), kResultOk);
    EXPECT_EQ(std::string(text), std::string(32, '0')) << "the change was undone in memory";
    close_reader();
    ASSERT_EQ(sim->stop(), 0) << sim->errors();
    EXPECT_EQ(count_of(file_text(log), "change not kept"), 1u) << file_text(log);

    start_sim(61, {"--card", image});
    open_with_card({2});
    ASSERT_EQ(readblock_h(0, 8, text), kResultOk);
    EXPECT_EQ(std::string(text), std::string(32, '0'));
}

TEST_F(Image, SaveInAReadOnlyFolderIsAnsweredAsAFailedWrite) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
    const std::string folder = dir.file("ro");
    std::filesystem::create_directory(folder);
    const std::string image = folder + "/card.img";
    start_sim(62, {"--card", image});
    chmod(folder.c_str(), 0500);
    open_with_card({2});
    EXPECT_EQ(writeblock_h(0, 8, kPattern.c_str()), kResultFailed);
    EXPECT_EQ(error_number(), kErrorBlockWrite);
    close_reader();
    EXPECT_EQ(sim->stop(), 0);
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(count_of(file_text(image), "block 08 " + std::string(32, '0')), 1u);
}

// The second simulator is refused whether it names the image or a link to
// it; the first serves on.
TEST_F(Image, SecondSimulatorOnTheSameImageIsRefused) {
    const std::string image = dir.file("card.img");
    const std::string link = dir.file("link.img");
    start_sim(63, {"--card", image});
    std::filesystem::create_symlink(image, link);
    for (const std::string& path : {image, link}) {
        SimProcess second({"--card", path});
        EXPECT_FALSE(second.ready()) << path;
        EXPECT_EQ(second.wait_exit(), 2) << path;
        EXPECT_NE(second.errors().find("already served by another icrw-sim"), std::string::npos)
            << second.errors();
    }
    open_with_card({2});
    EXPECT_EQ(writeblock_h(0, 8, kPattern.c_str()), kResultOk);
}

// A raw image (detected by its size) is loaded, changed, saved in the same
// form and loaded again: every byte but the written block is as it was.
TEST_F(Image, RawImageRoundTrip) {
    const std::string image = dir.file("card.dat");
    const std::string original = raw_card();
    write_file(image, original);
    start_sim(64, {"--card", image});
    open_with_card({3});
    char text[40] = {};
    ASSERT_EQ(readblock_h(0, 13, text), kResultOk);
    EXPECT_EQ(std::string(text), "0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D");
    ASSERT_EQ(writeblock_h(0, 13, kPattern.c_str()), kResultOk);
    close_reader();
    ASSERT_EQ(sim->stop(), 0) << sim->errors();

    std::string expected = original;
    for (std::size_t i = 0; i < 16; ++i)
        expected[13 * 16 + i] = static_cast<char>(std::stoi(kPattern.substr(2 * i, 2), nullptr, 16));
    EXPECT_TRUE(file_text(image) == expected) << "the saved raw image differs beyond block 13";
    EXPECT_EQ(mode_of(image), 0600u);

    start_sim(64, {"--card", image});
    open_with_card({3});
    ASSERT_EQ(readblock_h(0, 13, text), kResultOk);
    EXPECT_EQ(std::string(text), kPattern);
    close_reader();
    ASSERT_EQ(sim->stop(), 0);

    // A new file named .bin is made raw.
    const std::string fresh = dir.file("new.bin");
    start_sim(64, {"--card", fresh});
    EXPECT_EQ(file_text(fresh).size(), 1024u);
    EXPECT_EQ(file_text(fresh).substr(0, 5), std::string("\x1A\x2B\x3C\x4D\x5E"));
}

// A symlinked image stays a link and its target gets the change; a planted
// link where a temporary file might go is not followed; a log that is a
// link is refused; image and log are made 0600.
TEST_F(Image, LinksAndPermissions) {
    const std::string folder = dir.file("cards");
    std::filesystem::create_directory(folder);
    const std::string target = folder + "/card.img";
    const std::string link = dir.file("card-link.img");
    const std::string victim = dir.file("victim");
    write_file(victim, "untouched");
    std::filesystem::create_symlink(target, link);
    std::filesystem::create_symlink(victim, target + ".new");
    const std::string log = dir.file("frames.log");
    start_sim(65, {"--card", link, "--log", log});
    open_with_card({2});
    ASSERT_EQ(writeblock_h(0, 8, kPattern.c_str()), kResultOk);
    close_reader();
    ASSERT_EQ(sim->stop(), 0) << sim->errors();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(count_of(file_text(target), "block 08 " + kPattern), 1u);
    EXPECT_EQ(file_text(victim), "untouched");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(log), 0600u);

    const std::string log_link = dir.file("log-link");
    std::filesystem::create_symlink(victim, log_link);
    SimProcess refused({"--log", log_link});
    EXPECT_EQ(refused.wait_exit(), 2);
    EXPECT_NE(refused.errors().find("symbolic link"), std::string::npos) << refused.errors();
    EXPECT_EQ(file_text(victim), "untouched");
}

}  // namespace
}  // namespace icrw_it
