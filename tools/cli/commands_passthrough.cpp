// The CPU card and the SAM: apdu, sam reset, sam apdu.
//
// Each response is split into its data and the status word SW1 SW2 (its
// last two bytes); several APDUs in one command go in order, as an
// application sends them.
#include <array>

#include "common/arguments.h"
#include "cli/commands.h"
#include "common/report.h"
#include "icrw/icrw.h"

namespace icrw::tool {

namespace {

// Hex answers of the pass-through commands hold at most 504 characters.
constexpr std::size_t kApduTextSize = 505;
// Limits one APDU to 252 bytes, two digits each; prepare_apdus applies it to the typed command,
// while the buffer size above covers the answer.
constexpr std::size_t kMaxApduHex = 504;
constexpr std::size_t kStatusWordHex = 4;

struct ApduArgs {
    std::vector<std::string> apdus;
};

// Works through the whole list before the run step sends anything, so a malformed APDU at the end
// stops the command before the first one goes out. Emptiness is tested on the text hex_argument
// returns, since its minimum of 0 does not rule out an empty one.
void prepare_apdus(ApduArgs& a) {
    for (std::string& apdu : a.apdus) apdu = hex_argument(apdu, "APDU", 0, kMaxApduHex);
    for (const std::string& apdu : a.apdus)
        if (apdu.empty()) usage_failure("an APDU needs at least one byte");
}

using Send = int32_t(ICRW_CALL*)(const char*, char*);

// Sends the APDUs in order; a failed one ends the run.
Report exchange_apdus(const ApduArgs& a, Send send, const char* call) {
    // Returned only after the last APDU, so when check throws partway the exchanges already
    // collected are not reported.
    Report r;
    Json exchanges = Json::array();
    for (const std::string& apdu : a.apdus) {
        std::array<char, kApduTextSize> out{};
        check(send(apdu.c_str(), out.data()), call);
        const std::string response = out.data();
        Json e = {{"apdu", apdu}, {"response", response}};
        r.text += "-> " + grouped(apdu, 2) + "\n<- ";
        // Response "6F009000" splits into data "6F00", SW1 "90" and SW2 "00"; a bare "9000" leaves
        // data empty and prints only the status word. The status word is reported but not judged,
        // so one that signals an error does not stop the APDUs that follow.
        if (response.size() >= kStatusWordHex) {
            const std::string data = response.substr(0, response.size() - kStatusWordHex);
            const std::string sw1 = response.substr(response.size() - 4, 2);
            const std::string sw2 = response.substr(response.size() - 2);
            e.update({{"data", data}, {"sw1", sw1}, {"sw2", sw2}});
            r.text += (data.empty() ? std::string() : grouped(data, 2) + "  ") + "SW " + sw1 + " " + sw2 + "\n";
        } else {
            // With fewer than four digits there is no room for a status word: everything counts as
            // data, and the JSON entry has no sw1 or sw2.
            e["data"] = response;
            r.text += (response.empty() ? std::string("(empty)") : grouped(response, 2)) + "  (no status word)\n";
        }
        exchanges.push_back(e);
    }
    r.json["exchanges"] = exchanges;
    return r;
}

Report run_apdu(Connection& c, const ApduArgs& a) {
    const std::string serial = c.card();
    Report r = exchange_apdus(a, pro_command_h, "pro_command_h");
    // Added here because exchange_apdus also serves the SAM, where no card serial is read.
    r.json["serial"] = serial;
    return r;
}

// Opens only the reader and does not ask for a card, so the report carries no serial.
Report run_sam_reset(Connection& c) {
    c.open_reader();
    std::array<char, kApduTextSize> out{};
    check(sam_reset_h(out.data()), "sam_reset_h");
    Report r;
    r.json["atr"] = out.data();
    r.text = "SAM reset: " + grouped(out.data(), 2) + "\n";
    return r;
}

// Sends no reset of its own; resetting the SAM is left to the separate sam reset command.
Report run_sam_apdu(Connection& c, const ApduArgs& a) {
    c.open_reader();
    return exchange_apdus(a, sam_command_h, "sam_command_h");
}

}  // namespace

void register_passthrough_commands(Registry& r) {
    // The card and the SAM commands each get their own argument object, so the option lists bound
    // to them stay apart.
    auto card = std::make_shared<ApduArgs>();
    Command& apdu = r.add("apdu", "send APDUs to the CPU card, in order");
    apdu.option("APDU", card->apdus, "each command as hex digits").required();
    r.on(apdu, "apdu", [card](Connection& c) { return run_apdu(c, *card); }, [card] { prepare_apdus(*card); });

    Command& sam = r.add("sam", "reset the SAM or send it APDUs");
    sam.require_subcommand();
    r.on(sam.subcommand("reset", "reset the SAM, show its answer to reset"), "sam reset", run_sam_reset);
    auto sam_args = std::make_shared<ApduArgs>();
    Command& sam_apdu = sam.subcommand("apdu", "send APDUs to the SAM, in order");
    sam_apdu.option("APDU", sam_args->apdus, "each command as hex digits").required();
    r.on(sam_apdu, "sam apdu", [sam_args](Connection& c) { return run_sam_apdu(c, *sam_args); },
         [sam_args] { prepare_apdus(*sam_args); });
}

}  // namespace icrw::tool
