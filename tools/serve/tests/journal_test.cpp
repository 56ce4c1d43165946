// The journal: what a killed agent leaves is settled on reopening, a key
// is used once per application, unknown debits resolve from the balance
// read back, and an outcome counts as published only for the state sent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "serve/journal.h"

namespace icrw::serve {
namespace {

// Runs Journal on a real database file, in a new temporary folder per test that is removed
// afterwards. The tests follow an operation through its life: begin makes a pending row,
// set_balance_before notes the balance, finish gives the outcome and mark_published acknowledges
// it. Closing one Journal and opening another on the same path stands for a restart of the agent.
// The resolution test needs no database and calls resolution_of on operations built in memory.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/icrw-journal-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/journal.db";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static Operation debit(const std::string& key, int32_t amount = 10) {
        Operation op;
        op.application = "pos";
        op.idempotency_key = key;
        op.reader = "till";
        op.serial = "0102030405";
        op.kind = "debit";
        op.sector = 4;
        op.amount = amount;
        return op;
    }

    std::string folder_;
    std::string path_;
};

TEST_F(JournalTest, PendingRowsOfAKilledAgentBecomeUnknownOrNotApplied) {
    int64_t sent = 0;
    int64_t never_sent = 0;
    {
        // The inner scope destroys this Journal before the next one opens the same path, so what
        // is checked below comes from the file and not from memory.
        Journal j(path_);
        sent = j.begin(debit("k1"))->id;
        // This is the only difference between the two rows: a recorded balance leads to kUnknown
        // on reopening, and its absence to kNotApplied.
        j.set_balance_before(sent, 1000);
        never_sent = j.begin(debit("k2"))->id;
        // The agent dies here: neither row has an outcome.
    }
    Journal j(path_);
    EXPECT_EQ(j.get(sent)->state, kUnknown);
    EXPECT_EQ(j.get(sent)->balance_before, 1000);
    EXPECT_EQ(j.get(never_sent)->state, kNotApplied);
    // The lookup needs both reader and serial to match; the two checks after it change one of them
    // at a time.
    ASSERT_EQ(j.unknown_of("till", "0102030405").size(), 1u);
    EXPECT_TRUE(j.unknown_of("till", "FFFFFFFFFF").empty());
    EXPECT_TRUE(j.unknown_of("door", "0102030405").empty());
}

TEST_F(JournalTest, AKeyIsUsedOncePerApplication) {
    Journal j(path_);
    ASSERT_TRUE(j.begin(debit("same")));
    EXPECT_FALSE(j.begin(debit("same"))) << "a replayed key must not make a second row";
    Operation other = debit("same");
    other.application = "kiosk";
    EXPECT_TRUE(j.begin(other)) << "another application's key is its own";
    EXPECT_EQ(j.find("pos", "same")->application, "pos");
    Operation file = debit("file");
    file.app_id = "0001";
    file.file_id = "02";
    file.kind = "credit";
    const int64_t id = j.begin(file)->id;
    EXPECT_EQ(j.get(id)->app_id, "0001");
    EXPECT_EQ(j.get(id)->file_id, "02");
    EXPECT_EQ(j.get(id)->kind, "credit");
    EXPECT_FALSE(j.find("pos", "never"));
    // The three rows are pos/same, kiosk/same and pos/file; the refused replay left none behind.
    EXPECT_EQ(j.all().size(), 3u);
}

TEST_F(JournalTest, ResolutionComparesTheBalanceReadBack) {
    // Only two readings settle a case: the balance before, or that balance moved by exactly the
    // amount. With 1000 before and a debit of 10, 990 is applied, 1000 is not applied, and 970 or
    // 1005 stays uncertain.
    struct Case {
        const char* name;
        std::optional<int32_t> before;
        int32_t amount;  // negative: a credit
        int32_t now;
        const char* expected;
    };
    const Case cases[] = {
        {"debited once", 1000, 10, 990, kApplied},
        {"never debited", 1000, 10, 1000, kNotApplied},
        {"changed elsewhere too", 1000, 10, 970, kUncertain},
        {"credited elsewhere", 1000, 10, 1005, kUncertain},
        {"no balance before: never sent", std::nullopt, 10, 500, kNotApplied},
        {"credited once", 1000, -10, 1010, kApplied},
        {"never credited", 1000, -10, 1000, kNotApplied},
        {"credit, debited elsewhere", 1000, -10, 990, kUncertain},
    };
    for (const Case& c : cases) {
        // A negative amount in the table stands for a credit of its size.
        Operation op = debit("x", c.amount < 0 ? -c.amount : c.amount);
        if (c.amount < 0) op.kind = "credit";
        op.balance_before = c.before;
        // The states are C strings, so their text is compared and not their addresses.
        EXPECT_STREQ(resolution_of(op, c.now), c.expected) << c.name;
    }
}

TEST_F(JournalTest, PublishedOnlyForTheStateThatWasSent) {
    Journal j(path_);
    const int64_t id = j.begin(debit("p"))->id;
    EXPECT_TRUE(j.unpublished().empty()) << "a pending row has no outcome to publish";
    j.set_balance_before(id, 100);
    j.finish(id, kUnknown, std::nullopt, "no answer");
    ASSERT_EQ(j.unpublished().size(), 1u);
    // The resolution comes before the broker acknowledges "unknown".
    j.finish(id, kApplied, 90, "resolved");
    // The row is already kApplied, so this late acknowledgement of kUnknown must not take it off
    // the unpublished list.
    j.mark_published(id, kUnknown);
    ASSERT_EQ(j.unpublished().size(), 1u) << "the resolution must still be published";
    j.mark_published(id, kApplied);
    EXPECT_TRUE(j.unpublished().empty());
}

TEST_F(JournalTest, TheDatabaseIsOwnerOnly) {
    {
        Journal j(path_);
        j.begin(debit("w"));
    }
    // Widens the mode on purpose, so that the check below shows reopening an existing file narrows
    // it again.
    chmod(path_.c_str(), 0644);
    Journal j(path_);
    j.begin(debit("v"));
    // Both files are looked at while j is open and after a write, because stat must find the -wal
    // file too.
    for (const std::string& file : {path_, path_ + "-wal"}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        // The mask 077 keeps the group and other bits: 0644 would leave 044 and fail, 0600 leaves
        // 0.
        EXPECT_EQ(st.st_mode & 077, 0u) << file << " may be read by others";
    }
    const std::string link = folder_ + "/link.db";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    // The link leads to the journal that was opened just above, so the link itself is the reason
    // for the refusal.
    EXPECT_THROW(Journal{link}, std::runtime_error) << "a journal is never opened through a link";
}

}  // namespace
}  // namespace icrw::serve
