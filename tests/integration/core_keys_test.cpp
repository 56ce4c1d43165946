// Keys left in memory, searched for in a core of this process (gcore, from
// gdb; ./run installs it): key B after a trailer read over tcp:// whose
// last byte came too late, and key A after a thread on a freed session
// called loadkey_h. Neither may be anywhere in the process afterwards.
//
// The searched bytes are made only after the core is written, so that the
// needle itself is not in it; the proxy that holds the answer back runs in
// a child process of its own. A core of a process under AddressSanitizer
// maps its shadow memory, so the searches run in the plain build only.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "delaying_proxy.h"
#include "icrw/icrw_ext.h"
#include "sim_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ICRW_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ICRW_SANITIZED 1
#endif

namespace icrw_it {
namespace {

class CoreKeysTest : public SimTest {
protected:
    void SetUp() override {
#if defined(ICRW_SANITIZED)
        GTEST_SKIP() << "a sanitized process's core holds its shadow memory";
#endif
        if (std::system("command -v gcore >/dev/null 2>&1") != 0) GTEST_FAIL() << "gcore (gdb) is missing";
    }

    // A core of this process, as bytes.
    std::string core_of_this_process() {
        const std::string base = dir.file("core");
        const std::string pid = std::to_string(getpid());
        const std::string command = "gcore -o " + base + " " + pid + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return file_text(base + "." + pid);
    }
};

// The bytes of a hex text.
std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Key B of sector 1, written with the trailer below, in no order a table
// of the process could hold: the core may not hold its six bytes.
const char kKeyBHex[] = "9E37C1F4A25D";

TEST_F(CoreKeysTest, ATrailerReadThatTimedOutLeavesNoKeyBInTheProcess) {
    start_sim(151);
    DelayingProxy proxy(sim->pty(), DelayingProxy::Side::tcp);
    ASSERT_FALSE(proxy.device().empty());
    ASSERT_EQ(icrw_map_port(port, proxy.device().c_str()), 0);
    open_with_card({1});
    const std::string trailer = kDefaultKey + "FF078069" + kKeyBHex;
    ASSERT_EQ(writekey_h(0, 1, trailer.c_str()), kResultOk);
    ASSERT_TRUE(proxy.hold_next(DelayingProxy::Hold::last_byte));
    char text[33] = {};
    ASSERT_EQ(readblock_h(0, 7, text), kResultLink) << "every byte but the end byte came in time";

    const std::string core = core_of_this_process();
    ASSERT_FALSE(core.empty());
    const std::string key_b = bytes_of_hex(kKeyBHex);
    EXPECT_EQ(core.find(key_b), std::string::npos);
}

// The refused request was composed with the key's text before the session
// was found freed; the refusal wipes it as an exchange does.
TEST_F(CoreKeysTest, LoadKeyOnAFreedSessionLeavesNoKeyText) {
    std::thread([] {
        const int32_t session = icrw_session_new();
        ASSERT_GT(session, 0);
        ASSERT_EQ(icrw_session_use(session), 0);
        ASSERT_EQ(icrw_session_free(session), 0);
        std::string key = "D1D2D3D4D5";
        key += "D6";  // made at run time: no literal holds the whole key
        EXPECT_EQ(loadkey_h(0, 1, key.c_str()), kResultLink);
        volatile char* wipe = key.data();
        for (std::size_t i = 0; i < key.size(); ++i) wipe[i] = 0;
    }).join();

    const std::string core = core_of_this_process();
    ASSERT_FALSE(core.empty());
    std::string needle = "D1D2D3D4";
    needle += "D5D6";
    EXPECT_EQ(core.find(needle), std::string::npos) << "key A's text stays in the command text";
}

}  // namespace
}  // namespace icrw_it
