// The field as it changes while the reader runs, driven by the control
// lines on the simulator's standard input: cards removed, presented and
// swapped under the host's polling, a tap that ends mid-session, faults
// set on the fly, the status line; and the line's pace.
#include <chrono>
#include <string>
#include <thread>

#include "sim_fixture.h"

namespace icrw_it {
namespace {

constexpr int32_t kErrorNoCard = 1;
const std::string kPattern = "00112233445566778899AABBCCDDEEFF";

class Field : public SimTest {
protected:
    // A control line, then "status": its answer shows the line has been
    // carried out, as the simulator handles its input in order.
    std::string control(const std::string& line) {
        EXPECT_TRUE(sim->send_line(line));
        EXPECT_TRUE(sim->send_line("status"));
        return sim->read_line();
    }

    // The host's polling loop: opencard until a card answers or the
    // attempts run out; the attempts made.
    int poll_for_card(int attempts) {
        char serial[16] = {};
        for (int i = 1; i <= attempts; ++i) {
            if (opencard_h(serial) == kResultOk) return i;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
};

TEST_F(Field, CardsPresentedAndSwappedUnderAPollingLoop) {
    const std::string a = dir.file("a.img"), b = dir.file("b.img");
    start_sim(51, {"--card", a, "--card", b});
    open_with_card({2});
    ASSERT_EQ(writeblock_h(0, 8, kPattern.c_str()), kResultOk);

    const std::string removed = control("remove");
    EXPECT_NE(removed.find("\"present\":false"), std::string::npos) << removed;
    EXPECT_EQ(poll_for_card(3), 0) << "no card answers while the field is empty";
    EXPECT_EQ(error_number(), kErrorNoCard);

    const std::string presented = control("present b");
    EXPECT_NE(presented.find("\"present\":true,\"open\":false,\"card\":\"" + b + "\""), std::string::npos)
        << presented;
    EXPECT_EQ(poll_for_card(3), 1);
    char text[40] = {};
    ASSERT_EQ(readblock_h(0, 8, text), kResultOk);
    EXPECT_EQ(std::string(text), std::string(32, '0')) << "card b has its own memory";

    control("swap a");
    EXPECT_EQ(readblock_h(0, 8, text), kResultFailed) << "the card that came in must be opened first";
    EXPECT_EQ(error_number(), kErrorNoCard);
    EXPECT_EQ(poll_for_card(3), 1);
    ASSERT_EQ(readblock_h(0, 8, text), kResultOk);
    EXPECT_EQ(std::string(text), kPattern) << "card a kept its state while it was out";

    const std::string status = control("present");
    EXPECT_NE(status.find("\"open\":true,\"card\":\"" + a + "\",\"cards\":[\"" + a + "\",\"" + b + "\"]"),
              std::string::npos)
        << "present of the card in the field changes nothing: " << status;
    ASSERT_EQ(sim->stop(), 0) << sim->errors();
    EXPECT_EQ(count_of(file_text(a), "block 08 " + kPattern), 1u);
    EXPECT_EQ(count_of(file_text(b), "block 08 " + std::string(32, '0')), 1u);
}

// The tap ends after the fourth answered request (clock, open, key, debit):
// the debit was answered, so it is on the card, whole; the next command
// finds no card. Back in the field, and after a restart, the card shows it.
TEST_F(Field, CardRemovedMidSessionKeepsWholeOperations) {
    const std::string image = dir.file("card.img");
    start_sim(52, {"--card", image, "--remove-after", "4"});
    open_with_card({4});
    int32_t value = 0;
    ASSERT_EQ(decrement_purse(0, 4, 100, &value), kResultOk);
    EXPECT_EQ(check_purse(0, 4, 0, &value), kResultFailed);
    EXPECT_EQ(error_number(), kErrorNoCard);

    control("present");
    ASSERT_EQ(poll_for_card(3), 1);
    ASSERT_EQ(check_purse(0, 4, 0, &value), kResultOk);
    EXPECT_EQ(value, 900);
    ASSERT_EQ(check_purse(0, 4, 1, &value), kResultOk);
    EXPECT_EQ(value, 1000) << "the backup was saved in the same operation";
    close_reader();
    ASSERT_EQ(sim->stop(), 0) << sim->errors();

    start_sim(52, {"--card", image});
    open_with_card({4});
    ASSERT_EQ(check_purse(0, 4, 0, &value), kResultOk);
    EXPECT_EQ(value, 900);
}

// Faults from a control line count from then on; a malformed line is
// refused on standard error and the simulator runs on.
TEST_F(Field, FaultsFromAControlLineAndRefusedLines) {
    const std::string log = dir.file("frames.log");
    start_sim(53, {"--log", log});
    open_with_card({1});
    const std::string status = control("fault --e0 2");
    EXPECT_NE(status.find("\"faults\":{\"after\":0,\"ignore\":0,\"e0\":2"), std::string::npos) << status;
    char text[40] = {};
    EXPECT_EQ(readblock_h(0, 4, text), kResultOk) << "the library sends the request again";
    EXPECT_EQ(count_of(file_text(log), "injected resend request"), 2u);
    const std::string after = control("fault");
    EXPECT_NE(after.find("\"e0\":0"), std::string::npos) << "a bare fault line clears them: " << after;
    const std::string refused = control("jump 3");
    EXPECT_NE(refused.find("\"present\":true"), std::string::npos) << refused;
    control("fault --baud 9600");
    EXPECT_EQ(readblock_h(0, 4, text), kResultOk);
    ASSERT_EQ(sim->stop(), 0);
    EXPECT_NE(sim->errors().find("unknown control line 'jump'"), std::string::npos) << sim->errors();
    EXPECT_NE(sim->errors().find("unknown option '--baud'"), std::string::npos) << sim->errors();
}

// At 9600 bit/s a read-block exchange (7 bytes out, 21 back) needs
// 28 × 10 bits on the wire before the reader has done anything.
TEST_F(Field, PacedExchangeTakesAtLeastItsWireTime) {
    start_sim(54);
    open_with_card({1});
    ASSERT_EQ(changebaudrate(9600), kResultOk);
    constexpr int kExchanges = 4;
    const auto wire = std::chrono::microseconds(kExchanges * 28 * 10 * 1000000LL / 9600);
    char text[40] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kExchanges; ++i) ASSERT_EQ(readblock_h(0, 4, text), kResultOk);
    EXPECT_GE(std::chrono::steady_clock::now() - start, wire);
}

}  // namespace
}  // namespace icrw_it
