// Purses: check, debit, credit, restore.
//
// A debit or credit whose answer is lost (the link fails, or every copy of
// the answer arrives damaged)
// may or may not have been carried out by the card. Retrying blindly could
// take the money twice, so the tool reads the value before the operation,
// and after a link failure reopens the reader and the card and reads it
// again: the value tells whether the operation took effect, and the exit
// code says so (4 done, 3 not done, 5 unknown).
#include <array>
#include <cctype>
#include <climits>

#include "common/arguments.h"
#include "cli/commands.h"
#include "common/report.h"
#include "icrw/icrw.h"
#include "common/keys.h"

namespace icrw::tool {

namespace {

// The hex answer of increment: four bytes, least significant first.

// A purse is named by its sector (with --key-b for key B) or by its
// application and file identifiers.
struct PurseTarget {
    // Decides which library call is used and which other fields count: sector when true, app and
    // file when false. The default stands for a one-word target, and prepare_purse clears it for a
    // two-word one.
    bool by_sector = true;
    int32_t sector = 0;
    std::string app;
    std::string file;
    std::string text() const { return by_sector ? "sector " + std::to_string(sector) : "file " + app + "/" + file; }
};

// The target field keeps the words as typed, and prepare_purse turns them into purse, which is
// what the run functions use. The option field stays 0 for debit and credit, which do not offer
// it.
struct PurseArgs {
    std::vector<std::string> target;
    PurseTarget purse;
    int32_t amount = 0;
    int32_t option = 0;
    KeyOptions keys;
};

// The number of words decides the form: one is a sector, otherwise two identifiers. Reading the
// second word relies on the option setup, which admits one or two words and nothing else.
void prepare_purse(PurseArgs& a) {
    PurseTarget& t = a.purse;
    if (a.target.size() == 1) {
        const std::string& s = a.target[0];
        // With at most two characters, testing the first and the last covers the whole text, so
        // std::stoi can neither throw nor overflow. "7" and "07" both give sector 7, "-1" fails on
        // its first character, and "16" is a number but is refused by the range test.
        const bool digits = !s.empty() && s.size() <= 2 && std::isdigit(static_cast<unsigned char>(s[0])) &&
                            std::isdigit(static_cast<unsigned char>(s.back()));
        if (!digits || std::stoi(s) >= kSectors) usage_failure("a purse sector is a number from 0 to 15: \"" + s + "\"");
        t.sector = std::stoi(s);
        return;
    }
    // Here FILE has exactly 2 digits; the two-byte identifiers of the file commands are not
    // accepted for purses.
    t.by_sector = false;
    t.app = hex_argument(a.target[0], "APP", 4);
    t.file = hex_argument(a.target[1], "FILE", 2);
}

// A file target does not say which sector it lies in, so key A is loaded for every sector the key
// options know. A sector target loads one key, of the type chosen by the mode.
void load_purse_key(const Keys& keys, const PurseTarget& t) {
    if (!t.by_sector) {
        load_key_a_everywhere(keys);
        return;
    }
    // When no key is known for this sector nothing is loaded, and the caller still goes on to its
    // purse call.
    if (const auto key = keys.key(keys.mode(), t.sector)) load_key(keys.mode(), t.sector, *key);
}

// Adds the sector and key number to a refused authentication; for a purse
// file, the sectors whose key A was not given.
[[noreturn]] void rethrow_with_hint(CommandFailure& f, const Keys& keys, const PurseTarget& t) {
    if (t.by_sector)
        add_auth_hint(f.problem, t.sector, keys.mode(), keys);
    else
        add_file_auth_hint(f.problem, keys);
    throw f;
}

// Loads the keys on every call, so it also serves for the read-back after a reconnect, and leaves
// them loaded for a change that follows. Failures of loading and of checking both leave through
// the hint.
int32_t read_value(const Keys& keys, const PurseTarget& t, int32_t option) {
    int32_t value = 0;
    try {
        load_purse_key(keys, t);
        if (t.by_sector)
            check(check_purse(keys.mode(), t.sector, option, &value), "check_purse");
        else
            check(check_purse_file(t.app.c_str(), t.file.c_str(), option, &value), "check_purse_file");
    } catch (CommandFailure& f) {
        rethrow_with_hint(f, keys, t);
    }
    return value;
}

// Leaves the text open after "purse sector 5 " or the file form; each caller appends its own
// ending and the newline.
Report purse_report(const PurseTarget& t, const std::string& serial) {
    Report r;
    r.json["serial"] = serial;
    if (t.by_sector)
        r.json["sector"] = t.sector;
    else
        r.json.update({{"app", t.app}, {"file", t.file}});
    r.text = "purse " + t.text() + " ";
    return r;
}

Report run_check(Connection& c, const PurseArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    const int32_t value = read_value(keys, a.purse, a.option);
    Report r = purse_report(a.purse, serial);
    r.json["value"] = value;
    r.text += "checked: value " + std::to_string(value) + "\n";
    return r;
}

// Reports only that the restore succeeded; the value is not read afterwards, so purse check is the
// way to see it.
Report run_purse_restore(Connection& c, const PurseArgs& a, const Keys& keys) {
    const std::string serial = c.card();
    const PurseTarget& t = a.purse;
    try {
        load_purse_key(keys, t);
        if (t.by_sector)
            check(restore_purse(keys.mode(), t.sector, a.option), "restore_purse");
        else
            check(restore_purse_file(t.app.c_str(), t.file.c_str(), a.option), "restore_purse_file");
    } catch (CommandFailure& f) {
        rethrow_with_hint(f, keys, t);
    }
    Report r = purse_report(t, serial);
    r.text += "restored\n";
    return r;
}

enum class Change { debit, credit };

// One debit or credit; returns the library's result and sets `value`.
int32_t change_value(Change change, const Keys& keys, const PurseTarget& t, int32_t amount, int32_t& value,
                     const char*& call) {
    // Credit looks only at the app and file identifiers and never at by_sector. This holds because
    // the command setup demands two target words for credit.
    if (change == Change::credit) {
        call = "increment";
        std::array<char, kValueTextSize> out{};
        const int32_t result = increment(t.app.c_str(), t.file.c_str(), amount, out.data());
        // The answer text means something only on success, so a failure yields 0. For example,
        // "2C010000" is 0x012C, or 300.
        value = result == 0 ? le_value(out.data()) : 0;
        return result;
    }
    if (t.by_sector) {
        call = "decrement_purse";
        return decrement_purse(keys.mode(), t.sector, amount, &value);
    }
    call = "decrement_purse_file";
    return decrement_purse_file(t.app.c_str(), t.file.c_str(), amount, &value);
}

// Reads the value, makes the change once, then sorts the result into success, refusal or lost
// answer. Only a lost answer leads to the read-back, and the change is never repeated here.
Report run_change(Connection& c, const PurseArgs& a, const Keys& keys, Change change) {
    const PurseTarget& t = a.purse;
    const char* verb = change == Change::debit ? "debited" : "credited";
    const std::string serial = c.card();
    // Must come before the change for two reasons: it gives the value the read-back is compared
    // with, and it loads the keys, which change_value does not do itself.
    const int32_t before = read_value(keys, t, 0);
    int32_t value = 0;
    const char* call = "";
    const int32_t result = change_value(change, keys, t, a.amount, value, call);
    Report r = purse_report(t, serial);
    r.json["amount"] = a.amount;
    r.json["before"] = before;
    const std::string what = std::string(verb) + " by " + std::to_string(a.amount);
    if (result == 0) {
        r.json["value"] = value;
        r.text += what + ": value " + std::to_string(before) + " -> " + std::to_string(value) + "\n";
        return r;
    }
    // The result is not passed to check, which would throw at once; it must first be classed as a
    // definite failure or a lost answer.
    Problem lost = library_problem(result, call);
    // Only a failure without any validated answer leaves the outcome open:
    // a status byte is the card's refusal, a refused argument sent nothing.
    const bool answer_lost = lost.reader_status < 0 && lost.exit_code != kExitUsage;
    // A definite failure ends here, since rethrow_with_hint does not return. Everything below can
    // therefore assume that the outcome is open.
    if (!answer_lost) {
        CommandFailure f(lost);
        rethrow_with_hint(f, keys, t);
    }

    // The answer was lost: read the value back to learn what the card did.
    const int64_t expected = change == Change::debit ? int64_t{before} - a.amount : int64_t{before} + a.amount;
    int32_t now = 0;
    try {
        // Reopening has to precede the read, as the link has just failed. Both sit in one try
        // block because a failure of either leaves the outcome equally unknown.
        c.reconnect();
        now = read_value(keys, t, 0);
    } catch (const CommandFailure& again) {
        // The problem keeps the details of the original failure; only the exit code and hint
        // change, and the hint quotes the second failure.
        lost.exit_code = kExitUnknown;
        lost.hint = std::string("the link failed during the operation and the value could not be read back (") +
                    problem_message(again.problem) + "): whether the card was " + verb +
                    " is unknown; read the value with purse check before trying again";
        throw CommandFailure(lost);
    }
    r.json["value"] = now;
    // With 100 before and a debit of 30, reading 70 means done, 100 not done, and 85 unknown. For
    // an amount of 0 the expected value equals the earlier one, and testing it first reports the
    // operation as done. The expected value is 64-bit, so crediting 1 to 2147483647 gives
    // 2147483648, which no value read back can match, instead of overflowing.
    if (now == expected) {
        r.json["took_effect"] = true;
        lost.exit_code = kExitDoneLinkLost;
        lost.hint = "the answer was lost, but the value read back shows the card was " + std::string(verb);
        // Returned as a warning inside a full report and not thrown, because the operation
        // succeeded; the exit code still tells scripts that the link failed.
        r.warning = lost;
        r.exit_code = kExitDoneLinkLost;
        r.text += what + ": value " + std::to_string(before) + " -> " + std::to_string(now) +
                  " (read back after a link failure)\n";
        return r;
    }
    // Only an unchanged value permits the advice to try again, as nothing was taken or added.
    if (now == before) {
        lost.exit_code = kExitLink;
        lost.hint = "the value read back is still " + std::to_string(now) + ": the card was not " + verb +
                    ", so the operation may be tried again";
        throw CommandFailure(lost);
    }
    // A third value fits neither outcome, so it gets the same exit code as a failed read-back and
    // no advice to retry.
    lost.exit_code = kExitUnknown;
    lost.hint = "the value read back is " + std::to_string(now) + ", neither " + std::to_string(before) +
                " before nor " + std::to_string(expected) + " after: check the card before trying again";
    throw CommandFailure(lost);
}

}  // namespace

// All four subcommands share one argument object and one key object, and differ in the options
// they offer and in the function they run.
void register_purse_commands(Registry& r) {
    const bool stdin_free = r.stdin_free();
    auto args = std::make_shared<PurseArgs>();
    auto keys = std::make_shared<Keys>();
    Command& purse = r.add("purse", "check, debit, credit or restore a purse");
    purse.require_subcommand();
    Command& check_cmd = purse.subcommand("check", "show a purse's value");
    Command& debit = purse.subcommand("debit", "debit AMOUNT from a purse");
    Command& credit = purse.subcommand("credit", "credit AMOUNT to a value file");
    Command& restore = purse.subcommand("restore", "restore a purse from its backup");
    // A negative amount is outside the range, so a debit can't be turned into a credit by its
    // sign.
    for (Command* sub : {&debit, &credit})
        sub->option("AMOUNT", args->amount, "the amount, 0 or more")
            .required()
            .check(whole_number(0, INT32_MAX));
    for (Command* sub : {&check_cmd, &debit, &restore}) {
        sub->option("TARGET", args->target, "SECTOR (0 to 15), or APP FILE").required().expected(1, 2);
        add_key_options(*sub, args->keys, "the purse's sector (key A of every sector for APP FILE)");
    }
    // Exactly two words, unlike the other three: change_value has no credit by sector, and a
    // single word would leave the identifiers empty.
    credit.option("TARGET", args->target, "APP FILE: the value file").required().expected(2, 2);
    add_key_options(credit, args->keys, "every sector (key A)");
    for (Command* sub : {&check_cmd, &restore})
        sub->option("--option", args->option, "option byte passed to the reader, 0 or 1").check(whole_number(0, 1));

    auto prepare = [args, keys, stdin_free] {
        prepare_purse(*args);
        *keys = Keys::resolve(args->keys, stdin_free);
    };
    r.on(check_cmd, "purse check", [args, keys](Connection& c) { return run_check(c, *args, *keys); }, prepare);
    r.on(debit, "purse debit", [args, keys](Connection& c) { return run_change(c, *args, *keys, Change::debit); },
         prepare);
    r.on(credit, "purse credit", [args, keys](Connection& c) { return run_change(c, *args, *keys, Change::credit); },
         prepare);
    r.on(restore, "purse restore", [args, keys](Connection& c) { return run_purse_restore(c, *args, *keys); }, prepare);
}

}  // namespace icrw::tool
