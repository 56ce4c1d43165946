// Input that a hostile caller or environment hands the library: text
// arguments that are not terminated within their maximum, and a trace path
// that is a planted symlink, a FIFO or a directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/context.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

// n characters 'A' and no terminator, the last one right before memory
// that may not be read: a PROT_NONE page on POSIX, the end of a heap block
// of exactly n bytes elsewhere (which AddressSanitizer guards).
class UnterminatedText {
public:
    explicit UnterminatedText(std::size_t n) {
#if !defined(_WIN32)
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = ((n + page_ - 1) / page_ + 1) * page_;
        void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
        if (base_ == nullptr) return;
        mprotect(base_ + size_ - page_, page_, PROT_NONE);
        text_ = base_ + size_ - page_ - n;
#else
        heap_.assign(n, 'A');
        text_ = heap_.data();
#endif
        std::memset(text_, 'A', n);
    }
    ~UnterminatedText() {
#if !defined(_WIN32)
        if (base_ != nullptr) munmap(base_, size_);
#endif
    }
    UnterminatedText(const UnterminatedText&) = delete;
    UnterminatedText& operator=(const UnterminatedText&) = delete;
    const char* text() const { return text_; }

private:
    char* text_ = nullptr;
#if !defined(_WIN32)
    char* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t page_ = 0;
#else
    std::vector<char> heap_;
#endif
};

using HostileInputTest = LibraryTest;

// Each text is one character longer than its maximum and not terminated:
// the export refuses it, reading at most that one extra character.
TEST_F(HostileInputTest, TextArgumentsAreReadAtMostOnePastTheirMaximum) {
    const struct {
        const char* name;
        std::size_t maximum;
        std::function<int32_t(const char*)> call;
    } cases[] = {
        {"hextoascii", 1024, [](const char* t) {
             static unsigned char out[1024];
             return hextoascii(t, out);
         }},
        {"hextoulong", 8, [](const char* t) {
             uint32_t out = 0;
             return hextoulong(t, &out);
         }},
        {"hextouint", 8, [](const char* t) {
             uint32_t out = 0;
             return hextouint(t, &out);
         }},
        {"straxorstrb_h_first", 256, [](const char* t) {
             static char out[600];
             return straxorstrb_h(t, "00", out);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UnterminatedText text(c.maximum + 1);
        ASSERT_NE(text.text(), nullptr);
        EXPECT_EQ(c.call(text.text()), 1);
        EXPECT_EQ(context().last_status, ST_PARAM1);
    }
}

#if !defined(_WIN32)
// The trace file is opened only as a regular file at the path itself.
class TracePathTest : public AttachedPortTest {
protected:
    void SetUp() override {
        AttachedPortTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "icrw-trace-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        enterdebug(nullptr, 0);
        std::filesystem::remove_all(dir_);
        AttachedPortTest::TearDown();
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST_F(TracePathTest, APlantedSymlinkIsRefusedAndItsTargetKept) {
    const std::string target = path("precious");
    {
        std::FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    std::filesystem::create_symlink(target, path("trace"));
    EXPECT_EQ(enterdebug(path("trace").c_str(), 1), 1);
    EXPECT_EQ(context().last_status, ST_TRACE_OPEN);
    EXPECT_EQ(context().trace_flag, 0);
    EXPECT_EQ(std::filesystem::file_size(target), 7u) << "the link's target is not truncated";
}

TEST_F(TracePathTest, AFifoOrADirectoryIsRefusedAndLeftAsItIs) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(path("dir"));
    for (const char* name : {"fifo", "dir"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(enterdebug(path(name).c_str(), 1), 1) << "returns at once, the FIFO has no reader";
        EXPECT_EQ(context().last_status, ST_TRACE_OPEN);
        EXPECT_EQ(context().trace_flag, 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(TracePathTest, ARegularFileIsEmptiedAndWritten) {
    const std::string file = path("trace");
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("old contents", f);
        std::fclose(f);
    }
    EXPECT_EQ(enterdebug(file.c_str(), 1), 0);
    answer("600101");
    EXPECT_EQ(closecard(), 0);
    EXPECT_EQ(enterdebug(nullptr, 0), 0);
    EXPECT_EQ(std::filesystem::file_size(file), 4u + 5u + 4u + 5u) << "one request and its answer, nothing old";
}
#endif

}  // namespace
}  // namespace icrw::testing
