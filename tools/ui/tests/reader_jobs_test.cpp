// The workbench's reader jobs against the simulator's reader behind the
// scripted port: the speed the library found, a card read whose trailers
// never show a key, and prepared operations carried out on their own card
// only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/failure.h"
#include "fixture.h"
#include "protocol/catalogue.h"
#include "protocol/value_block.h"
#include "sim_reader.h"
#include "ui/reader_jobs.h"

namespace icrw::ui {
namespace {

namespace code = icrw::protocol::code;

// The simulator's default card: serial 1A2B3C4D5E, transport keys, a purse
// of 1000 in sector 4 (blocks 17 and 18).
constexpr const char* kSerial = "1A2B3C4D5E";
// Twelve hex digits, six bytes. It is the default of typed_key(), and also the text searched for
// in a card read's answer to show that no key got out.
constexpr const char* kTransportKey = "FFFFFFFFFFFF";
constexpr int32_t kPurseSector = 4;
// The second block of the purse's sector: sector 4 begins at block 4 * 4 = 16.
constexpr int32_t kPurseBlock = 17;

// Sets the hex digits alone and leaves the rest of KeyChoice at its defaults. The hint checked at
// the end of the last test, "key A from the typed key", shows that this means key A.
KeyChoice typed_key(const char* hex = kTransportKey) {
    KeyChoice key;
    key.hex = hex;
    return key;
}

// Each test puts a SimReader behind the fixture's `script` before it connects. What went over the
// line is then counted with frames_of() on that script, and what the card holds is read from the
// SimReader itself.
class ReaderJobsTest : public icrw::testing::LibraryTest {
protected:
    void connect(ReaderJobs& jobs) {
        // The speed is chosen before connecting, and the answer of connect() is kept so that a
        // test can look at it afterwards.
        jobs.choose_first_speed();
        connected = jobs.connect();
    }
    json connected;
};

TEST_F(ReaderJobsTest, ConnectShowsTheSpeedTheLibraryFoundTheReaderAt) {
    for (const int32_t speed : {115200, 19200, 9600}) {
        SCOPED_TRACE(speed);
        restart();
        // The reader alone is given the speed. The jobs get the same default LinkSettings in all
        // three rounds, so an answer that differs from round to round can only come from the
        // reader that was found.
        SimReader::behind(*script, sim::ReaderOptions{.speed = speed});
        ReaderJobs jobs(LinkSettings{});
        connect(jobs);
        EXPECT_TRUE(connected["open"].get<bool>());
        EXPECT_EQ(connected["speed"], speed);
        EXPECT_EQ(jobs.state()["speed"], speed);
        jobs.disconnect();
        EXPECT_FALSE(jobs.state()["open"].get<bool>());
    }
}

TEST_F(ReaderJobsTest, ACardReadShowsAccessConditionsAndNoKey) {
    SimReader::behind(*script);
    ReaderJobs jobs(LinkSettings{});
    connect(jobs);
    const json card = jobs.read_card(typed_key());
    EXPECT_EQ(card["serial"], kSerial);
    ASSERT_EQ(card["sectors"].size(), static_cast<std::size_t>(protocol::kSectors));
    for (const json& sector : card["sectors"]) {
        ASSERT_TRUE(sector["readable"].get<bool>()) << sector.dump();
        const json& trailer = sector["blocks"][protocol::kBlocksPerSector - 1];
        EXPECT_TRUE(trailer["trailer"].get<bool>());
        // A trailer is 16 bytes, 32 hex digits: 12 for key A, 8 for the access bytes, 12 for key
        // B. The twelve stars stand where key A would be.
        EXPECT_EQ(trailer["data"].get<std::string>().substr(0, 12), "************");
        EXPECT_TRUE(sector["access"]["consistent"].get<bool>());
    }
    // With the trailer bits 0 0 1 the card lets key A read key B, so the card does not hide key B
    // here: the stars over it are put there by the program. FF 07 80 are the access bits and 69
    // the byte after them.
    EXPECT_EQ(card["sectors"][5]["blocks"][3]["data"], "************FF078069************");
    EXPECT_EQ(card["sectors"][1]["access"]["blocks"][3]["bits"], "0 0 1");
    // Searches the whole answer as text, so a key in some other field would be found too, not just
    // one in a trailer.
    EXPECT_EQ(card.dump().find(kTransportKey), std::string::npos) << "a key reached the page";
}

TEST_F(ReaderJobsTest, AWrongKeyMarksTheSectorAndTheReadGoesOn) {
    SimReader::behind(*script);
    ReaderJobs jobs(LinkSettings{});
    connect(jobs);
    const json card = jobs.read_card(typed_key("A0A1A2A3A4A5"));
    for (const json& sector : card["sectors"]) {
        EXPECT_FALSE(sector["readable"].get<bool>());
        // A refused key is told apart from a broken link: the reader still answers, so the sectors
        // after this one can be tried.
        EXPECT_FALSE(sector["failure"]["link"].get<bool>());
    }
    // The reader's refusal is a job's answer, not a refusal of the workbench.
    EXPECT_EQ(card["sectors"][0]["failure"]["call"], "readblock_h");
}

TEST_F(ReaderJobsTest, APreparedWriteIsCarriedOutOnItsOwnCardOnly) {
    const auto reader = SimReader::behind(*script);
    ReaderJobs jobs(LinkSettings{});
    connect(jobs);
    BlockWrite write;
    write.block = 1;
    write.data = "00112233445566778899AABBCCDDEEFF";
    write.key = typed_key();
    // Not the serial of the card in the field, while block, data and key are all good. The serial
    // alone can be the reason for the refusal.
    write.serial = "0102030405";
    try {
        jobs.write_block(write);
        ADD_FAILURE() << "a write prepared on another card was carried out";
    } catch (const icrw::tool::CommandFailure& f) {
        // An empty call name means that no library call failed: the refusal comes from the job's
        // own comparison of serials.
        EXPECT_TRUE(f.problem.call.empty());
        EXPECT_NE(f.problem.message.find("nothing was done"), std::string::npos) << f.problem.message;
    }
    EXPECT_EQ(frames_of(*script, code::kWriteBlock), 0);

    // The same request again with nothing but the serial changed, and now exactly one write frame
    // goes out.
    write.serial = kSerial;
    EXPECT_EQ(jobs.write_block(write)["done"], write.summary());
    EXPECT_EQ(frames_of(*script, code::kWriteBlock), 1);
    EXPECT_EQ(reader->card().blocks[1][0], 0x00);
    EXPECT_EQ(reader->card().blocks[1][15], 0xFF);
}

TEST_F(ReaderJobsTest, ADebitMovesThePurseOfItsOwnCardOnly) {
    const auto reader = SimReader::behind(*script);
    ReaderJobs jobs(LinkSettings{});
    connect(jobs);
    ValueRequest debit;
    debit.operation = ValueOperation::debit;
    debit.target.sector = kPurseSector;
    debit.key = typed_key();
    debit.amount = 250;
    debit.serial = "0102030405";
    EXPECT_THROW(jobs.value_operation(debit), icrw::tool::CommandFailure);
    EXPECT_EQ(frames_of(*script, code::kDecrementPurse), 0);

    // 1000 - 250 = 750. The new value is checked three ways: in the job's answer, in the card's
    // block decoded directly, and by a fresh purse check through the reader.
    debit.serial = kSerial;
    const json done = jobs.value_operation(debit);
    EXPECT_EQ(done["before"], 1000);
    EXPECT_EQ(done["value"], 750);
    EXPECT_EQ(protocol::value_decode(reader->card().blocks[kPurseBlock]), 750);
    EXPECT_EQ(jobs.check_purse(debit.target, debit.key, 0)["value"], 750);
}

TEST_F(ReaderJobsTest, AKeyFileWithoutTheSectorsKeyIsRefusedBeforeAnythingIsSent) {
    SimReader::behind(*script);
    ReaderJobs jobs(LinkSettings{});
    connect(jobs);
    icrw::tool::KeyFile file;
    // Key A of sector 0 is the only one in the file. Block 1 lies in sector 0 (1 / 4 = 0) and can
    // be read; block 17 lies in sector 4 (17 / 4 = 4) and cannot.
    file.a[0] = kTransportKey;
    jobs.set_keys(icrw::tool::Keys::of_file(file, "the key file k.txt", icrw::tool::kKeyA));
    KeyChoice from_file;
    from_file.from_file = true;
    EXPECT_NO_THROW(jobs.read_block(from_file, 1));
    // Counted after the good read, which may load a key itself. An unchanged count afterwards
    // shows that the refused read did not get as far as loading one.
    const int loads = frames_of(*script, code::kLoadKey);
    try {
        jobs.read_block(from_file, kPurseBlock);
        ADD_FAILURE() << "a sector without a key in the file was read";
    } catch (const icrw::tool::CommandFailure& f) {
        EXPECT_EQ(f.problem.message, "the key file k.txt has no key A for sector 4");
    }
    EXPECT_EQ(frames_of(*script, code::kLoadKey), loads);
}

TEST_F(ReaderJobsTest, ARefusedPurseFileCheckNamesTheSectorsWithoutAKey) {
    // The purse file 0001/02 of the default card lies in sector 2; the file
    // table in sector 1.
    PurseTarget file_purse;
    // The purse is named by application and file here, so its sector is not known from the request
    // and has to be found on the card.
    file_purse.by_sector = false;
    file_purse.app = "0001";
    file_purse.file = "02";
    KeyChoice from_file;
    from_file.from_file = true;
    // The hint must join neighbouring sectors: of 0 to 15, the second case lacks 2, 3, 4, then 6,
    // 7, 8, then 11 to 15, which gives three ranges. A single missing sector is named without a
    // range.
    const struct {
        const char* name;
        std::vector<int32_t> sectors;  // the key file's sectors, with the transport key
        const char* hint;
    } cases[] = {
        {"one_sector_missing", {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         "the key file k.txt has no key A for sector 2, whose slot holds"},
        {"ranges", {0, 1, 5, 9, 10},
         "the key file k.txt has no key A for sectors 2 to 4, 6 to 8 and 11 to 15, whose slots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        SimReader::behind(*script);
        ReaderJobs jobs(LinkSettings{});
        connect(jobs);
        icrw::tool::KeyFile file;
        for (const int32_t s : c.sectors) file.a[s] = kTransportKey;
        jobs.set_keys(icrw::tool::Keys::of_file(file, "the key file k.txt", icrw::tool::kKeyA));
        try {
            jobs.check_purse(file_purse, from_file, 0);
            ADD_FAILURE() << "a purse file in a sector without a key was read";
        } catch (const icrw::tool::CommandFailure& f) {
            EXPECT_EQ(f.problem.error_number, 21);
            EXPECT_NE(f.problem.hint.find(c.hint), std::string::npos) << f.problem.hint;
        }
    }
    // With every sector's key the same file is read; a wrong typed key is
    // named as wrong for one of the file's sectors.
    restart();
    SimReader::behind(*script);
    ReaderJobs jobs(LinkSettings{});
    connect(jobs);
    EXPECT_EQ(jobs.check_purse(file_purse, typed_key(), 0)["value"], 500);
    try {
        jobs.check_purse(file_purse, typed_key("A0A1A2A3A4A5"), 0);
        ADD_FAILURE() << "a wrong key was taken";
    } catch (const icrw::tool::CommandFailure& f) {
        EXPECT_NE(f.problem.hint.find("key A from the typed key is wrong for one of them"), std::string::npos)
            << f.problem.hint;
        // Half of the key is enough for the search, so a shortened quotation would be caught as
        // well.
        EXPECT_EQ(f.problem.hint.find("A0A1A2"), std::string::npos) << "the key is never quoted";
    }
}

}  // namespace
}  // namespace icrw::ui
