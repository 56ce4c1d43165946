// The configuration's checks, and the credentials that follow the file:
// a token removed from the file is refused at once, a file that no longer
// reads admits nobody.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/failure.h"
#include "serve/api.h"
#include "serve/config.h"

namespace icrw::serve {
namespace {

// Feeds small JSON configurations to the parser and the loader, then looks up tokens and origins
// through one Credentials object while its file is rewritten underneath. The fixture gives each
// test its own temporary folder, and write() replaces agent.json there with a chosen modification
// time. The last test checks the secret comparison alone, without a file.
const std::string kTokenA(40, 'a');
const std::string kTokenB(40, 'b');

// The entries go between the brackets as they are, so a caller with two applications joins them
// with its own comma.
std::string config_text(const std::string& apps) {
    return R"({"station": "s1", "listen": {"port": 0}, "origins": ["https://pos.example"],
               "applications": [)" + apps + R"(], "readers": [{"name": "till", "device": "/dev/null"}]})";
}

std::string app(const std::string& name, const std::string& token) {
    return R"({"name": ")" + name + R"(", "token": ")" + token + R"("})";
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X's in place.
        char folder[] = "/tmp/icrw-serve-config-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/agent.json";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void write(const std::string& text, int mtime_step) {
        // The temporary stream closes at the end of this statement, so no late flush can move the
        // modification time set below.
        std::ofstream(path_, std::ios::trunc) << text;
        // Owner-only, since load_config refuses a file that others may read.
        chmod(path_.c_str(), 0600);
        // A distinct modification time for each version of the file.
        std::filesystem::last_write_time(path_, std::filesystem::file_time_type::clock::now() +
                                                    std::chrono::seconds(mtime_step));
    }
    std::string folder_;
    std::string path_;
};

TEST_F(ConfigFile, RefusesWhatWouldWeakenTheAgent) {
    // The first case differs from the accepted configuration below only in its token: 5 characters
    // against 40. A slash in a reader's name would add a level to its MQTT topics.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a short token", config_text(app("pos", "short"))},
        {"no applications", R"({"readers": []})"},
        {"not JSON", "{"},
        {"a reader name with a slash", R"({"applications": [], "readers": [{"name": "a/b", "device": "x"}]})"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(parse_config(c.text, folder_), icrw::tool::CommandFailure) << c.name;
    EXPECT_EQ(parse_config(config_text(app("pos", kTokenA)), folder_).applications.size(), 1u);
}

TEST_F(ConfigFile, AFileOthersMayReadIsRefused) {
    write(config_text(app("pos", kTokenA)), 0);
    // The text is valid, so only the mode, now readable by group and others, can cause the
    // refusal.
    chmod(path_.c_str(), 0644);
    EXPECT_THROW(load_config(path_), icrw::tool::CommandFailure);
}

TEST_F(ConfigFile, CredentialsFollowTheFile) {
    write(config_text(app("pos", kTokenA) + "," + app("kiosk", kTokenB)), 1);
    Credentials credentials(path_, load_config(path_));
    EXPECT_EQ(credentials.application_of(kTokenA), "pos");
    EXPECT_EQ(credentials.application_of(kTokenB), "kiosk");
    // The whole token must match: a known one with a character added gets the empty name, which
    // means refused.
    EXPECT_EQ(credentials.application_of(kTokenA + "x"), "");
    EXPECT_EQ(credentials.application_of(""), "");
    EXPECT_TRUE(credentials.origin_allowed("https://pos.example"));
    EXPECT_FALSE(credentials.origin_allowed("https://pos.example.evil"));

    // Nothing tells the object to reload: the next lookup has to notice the new file by itself.
    write(config_text(app("kiosk", kTokenB)), 2);
    EXPECT_EQ(credentials.application_of(kTokenA), "") << "a token removed from the file must be refused";
    EXPECT_EQ(credentials.application_of(kTokenB), "kiosk");

    // The version read before is not kept as a fallback: kiosk's token worked until this write.
    write("{ broken", 3);
    EXPECT_EQ(credentials.application_of(kTokenB), "") << "a file that does not read admits nobody";
    EXPECT_FALSE(credentials.origin_allowed("https://pos.example"));
}

TEST(SameSecret, ComparesWholeTexts) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abd", "abc"));
    EXPECT_FALSE(same_secret("ab", "abc"));
    EXPECT_FALSE(same_secret("abcd", "abc"));
    // Two empty texts are equal yet do not match, so an unset secret cannot be met by an empty
    // one.
    EXPECT_FALSE(same_secret("", ""));
}

}  // namespace
}  // namespace icrw::serve
