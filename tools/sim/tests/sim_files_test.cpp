// The simulator's files: card images and the frame log are regular files
// only, the image lock holds for every name of the file, and what a killed
// simulator left behind is cleared.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sim/card.h"
#include "sim/image_file.h"

namespace {

namespace fs = std::filesystem;
using sim::Card;
using sim::ImageFile;

// Runs ImageFile::open and sim::open_log_file on real files and checks the outcome, the error text
// and what is left on disk. Each test gets a temporary directory of its own, made before its body
// and deleted after it, and names files in it through at(). A test first lays out the files, links
// and modes it needs, then does the opens.
class SimFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "icrw-sim-files-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in the string itself, so dir_ can be set
        // only after it.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Gives the permission bits of the file a link leads to. A failed stat is reported and yields 0,
// which matches neither 0600 nor 0644.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST_F(SimFiles, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", at("link-to-fifo").c_str()), 0);
    std::ofstream(at("plain.log")) << "old";
    // This link leads to a regular file, so only its being a link can get it refused.
    ASSERT_EQ(symlink("plain.log", at("link.log").c_str()), 0);
    // A FIFO with nobody on its other end blocks a plain open for good: a
    // child does the opens, so that a hang fails the test instead of
    // stalling it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Card card{};
        std::string error;
        int bad = 0;
        for (const char* name : {"fifo", "link-to-fifo", "/dev/null"}) {
            const std::string path = name[0] == '/' ? name : at(name);
            // A failed expectation in the child would not reach the parent's results, so failures
            // are gathered as bits for the exit status: a bad image open and a bad log open give 1
            // | 2 = 3.
            if (ImageFile::open(path, card, error) || error.find("not a regular file") == std::string::npos) bad |= 1;
            // The log follows no link at all; an image is written through one.
            const char* why = name == std::string("link-to-fifo") ? "symbolic link" : "not a regular file";
            if (sim::open_log_file(path, error) >= 0 || error.find(why) == std::string::npos) bad |= 2;
        }
        if (sim::open_log_file(at("link.log"), error) >= 0 || error.find("symbolic link") == std::string::npos)
            bad |= 4;
        // _exit skips TearDown, so the child does not delete the directory the parent still uses.
        _exit(bad);
    }
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With WNOHANG, waitpid gives 0 while the child still runs, so done stays 0 only if the
    // deadline passes first.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "an open of a FIFO or device blocked";
    }
    // A child ended by a signal has no exit status to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an image, 2: a log was opened; 4: a log link was followed";
}

TEST_F(SimFiles, AnExistingLogIsMadeOwnerOnlyAndEmptiedAndAHardLinkedOneRefused) {
    const std::string log = at("frames.log");
    std::ofstream(log) << "card data of an earlier run\n";
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    std::string error;
    const int fd = sim::open_log_file(log, error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(fs::file_size(log), 0u);

    ASSERT_EQ(link(log.c_str(), at("second-name.log").c_str()), 0);
    // The first open left 0600; widening the mode again lets the last check show that the refusal
    // came before any chmod.
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    EXPECT_LT(sim::open_log_file(log, error), 0);
    EXPECT_NE(error.find("more than one hard link"), std::string::npos) << error;
    EXPECT_EQ(mode_of(log), 0644u) << "a refused log is left as it was";
}

TEST_F(SimFiles, TheImageLockHoldsForEveryNameAndFollowsTheSaves) {
    const std::string image = at("card.img");
    Card card{};
    std::string error;
    // The lock lasts as long as this object, so it has to stay alive through both loops below.
    std::unique_ptr<ImageFile> first = ImageFile::open(image, card, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(mode_of(image), 0600u) << "a new image is made owner-only";
    ASSERT_EQ(link(image.c_str(), at("hard.img").c_str()), 0);
    ASSERT_EQ(symlink("card.img", at("soft.img").c_str()), 0);
    for (const char* name : {"card.img", "hard.img", "soft.img"}) {
        Card other{};
        EXPECT_FALSE(ImageFile::open(at(name), other, error)) << name;
        EXPECT_NE(error.find("already served"), std::string::npos) << name << ": " << error;
    }
    // A save puts a new file under the name: the lock goes with it.
    card.blocks[8][0] = 0x42;
    ASSERT_TRUE(first->save(card, error)) << error;
    // After the save hard.img still names the replaced file, so it is linked again to reach the
    // new one.
    fs::remove(at("hard.img"));
    ASSERT_EQ(link(image.c_str(), at("hard.img").c_str()), 0);
    for (const char* name : {"card.img", "hard.img"}) {
        Card other{};
        EXPECT_FALSE(ImageFile::open(at(name), other, error)) << name << " after a save";
    }
    // Releases the lock, without which the open below would be refused. Reading 0x42 back shows
    // that the save reached the disk.
    first.reset();
    Card again{};
    ASSERT_TRUE(ImageFile::open(image, again, error)) << error;
    EXPECT_EQ(again.blocks[8][0], 0x42);
}

TEST_F(SimFiles, SavesLeftByAKilledSimulatorAreRemovedAtTheNextStart) {
    const std::string image = at("card.img");
    {
        Card card{};
        std::string error;
        // The returned object dies with this statement, which leaves an image on disk and no lock
        // on it.
        ASSERT_TRUE(ImageFile::open(image, card, error)) << error;
    }
    // What mkostemp made for a save cut short, and files that only look alike.
    for (const char* name : {".card.img.a1B2c3", ".card.img.Zz9900"}) std::ofstream(at(name)) << "half";
    // mkostemp fills in exactly six characters after the prefix. These names differ by a longer
    // ending, another image's name and a missing leading dot.
    for (const char* name : {".card.img.long-name", ".other.img.a1B2c3", "card.img.a1B2c3"})
        std::ofstream(at(name)) << "keep";
    Card card{};
    std::string error;
    ASSERT_TRUE(ImageFile::open(image, card, error)) << error;
    EXPECT_FALSE(fs::exists(at(".card.img.a1B2c3")));
    EXPECT_FALSE(fs::exists(at(".card.img.Zz9900")));
    for (const char* name : {".card.img.long-name", ".other.img.a1B2c3", "card.img.a1B2c3"})
        EXPECT_TRUE(fs::exists(at(name))) << name;
}

}  // namespace
