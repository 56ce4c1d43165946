// Card selection: card, and waiting for a card to come into the field.
#include "common/arguments.h"
#include "cli/commands.h"
#include "common/report.h"
#include "common/progress.h"

namespace icrw::tool {

namespace {

// Reports the serial number of the card in the field, either at once through reopen_card or, with
// --wait, after waiting up to the timeout. Both ways end in card_report, while a wait that finds
// no card throws a CommandFailure.
constexpr int32_t kMaxWaitSeconds = 3600;

struct CardArgs {
    bool wait = false;
    int32_t timeout = 30;
};

Report card_report(const std::string& serial) {
    Report r;
    r.json["serial"] = serial;
    r.text = "serial number: " + (serial.empty() ? std::string("(none)") : serial) + "\n";
    return r;
}

Report run_card(Connection& c, const CardArgs& a, bool progress_wanted) {
    if (!a.wait) return card_report(c.reopen_card());
    Progress progress(progress_wanted);
    const std::optional<std::string> serial =
        c.wait_for_card(a.timeout, [&progress] { progress.update("waiting for a card in the field"); });
    progress.done();
    // Having no value means that no card came; an empty serial is still a value and is reported as
    // "(none)".
    if (!serial) {
        Problem p;
        p.exit_code = kExitFailure;
        p.message = "no card came into the field within " + std::to_string(a.timeout) + " s";
        throw CommandFailure(p);
    }
    return card_report(*serial);
}

}  // namespace

void register_selection_commands(Registry& r) {
    // Shared by the options and the handler: the lambda's copy keeps the values alive after
    // registration returns.
    auto args = std::make_shared<CardArgs>();
    Command& card = r.add("card", "open the card in the field, show its serial number");
    card.flag("--wait", args->wait, "wait until a card comes into the field");
    card.option("--timeout", args->timeout, "how long --wait waits, in seconds (default 30)")
        .check(whole_number(1, kMaxWaitSeconds));
    r.on(card, "card", [args, o = &r.options](Connection& c) { return run_card(c, *args, !o->json); });
}

}  // namespace icrw::tool
