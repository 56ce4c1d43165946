// Command APDUs of the CPU card and the SAM (see apdu.h). Each card is a
// table of (CLA, INS) rows; the handlers see the APDU already split into
// header, command data and expected length.
#include "sim/apdu.h"

#include <optional>

#include "protocol/apdu.h"
#include "protocol/bytes.h"
#include "protocol/status_words.h"

namespace sim {

namespace {

namespace sw = icrw::protocol::sw;
// Answers command APDUs for two simulated cards. pro_apdu and sam_apdu pass the raw bytes to
// dispatch, which splits them, finds the row for the class and instruction and calls its handler.
// Handlers check P1 and P2 first, then lengths, then the selection where one is needed, and change
// state only after every check has passed. What lasts between commands, the selection and the
// balance, belongs to the caller and is reached by reference.
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kPurseFile = 0x1001;
constexpr std::size_t kAmountSize = 4;
// TS 3B (direct convention), T0 04: no interface bytes, four historical bytes.
constexpr uint8_t kSamAtr[] = {0x3B, 0x04, 'I', 'C', 'R', 'W'};

using Apdu = icrw::protocol::CommandApdu;
using icrw::protocol::apdu_split;

// Every answer is built here, so the status always comes last, high byte first: four balance bytes
// with 9000 become six bytes ending in 90 00.
std::vector<uint8_t> reply(uint16_t sw, std::vector<uint8_t> data = {}) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

// A balance as the card answers it, most significant byte first.
std::vector<uint8_t> balance_bytes(int32_t balance) {
    const auto bytes = icrw::protocol::be32_bytes(static_cast<uint32_t>(balance));
    return {bytes.begin(), bytes.end()};
}

// A file identifier is exactly two bytes; any other length gives nullopt, which the callers answer
// as a wrong length.
std::optional<uint16_t> selected_file(const Apdu& a) {
    if (a.data.size() != 2) return std::nullopt;
    return icrw::protocol::be16(a.data.data());
}

std::vector<uint8_t> get_challenge(const Apdu& a, Rng& rng) {
    if (a.p1 != 0 || a.p2 != 0) return reply(sw::kIncorrectP1P2);
    // A missing Le differs from both 4 and 8 and is refused here, which is why *a.le can be read
    // below.
    if (!a.data.empty() || (a.le != 4u && a.le != 8u)) return reply(sw::kWrongLength);
    std::vector<uint8_t> challenge(*a.le);
    for (uint8_t& b : challenge) b = rng.next_byte();
    return reply(sw::kOk, std::move(challenge));
}

// Bundles what the CPU card's handlers may need, so that they share one signature and fit one
// table. It holds references and lives for a single pro_apdu call.
struct ProContext {
    ProSession& session;
    int32_t& balance;
    Rng& rng;
};

std::vector<uint8_t> pro_select(const Apdu& a, ProContext& c) {
    if (a.p1 != 0 || a.p2 != 0) return reply(sw::kIncorrectP1P2);
    const auto file = selected_file(a);
    if (!file) return reply(sw::kWrongLength);
    if (*file != kMasterFile && *file != kPurseFile) return reply(sw::kFileNotFound);
    // Selecting the master file leaves the purse, so balance and debit are refused until 1001 is
    // selected again. An unknown file has already returned above and keeps the earlier selection.
    c.session.application_selected = *file == kPurseFile;
    return reply(sw::kOk);
}

std::vector<uint8_t> pro_challenge(const Apdu& a, ProContext& c) { return get_challenge(a, c.rng); }

std::vector<uint8_t> pro_balance(const Apdu& a, ProContext& c) {
    if (a.p1 != 0 || a.p2 != 2) return reply(sw::kIncorrectP1P2);
    if (!a.data.empty() || a.le != kAmountSize) return reply(sw::kWrongLength);
    if (!c.session.application_selected) return reply(sw::kConditionsNotSatisfied);
    return reply(sw::kOk, balance_bytes(c.balance));
}

std::vector<uint8_t> pro_debit(const Apdu& a, ProContext& c) {
    if (a.p1 != 0 || a.p2 != 0) return reply(sw::kIncorrectP1P2);
    if (a.data.size() != kAmountSize) return reply(sw::kWrongLength);
    if (!c.session.application_selected) return reply(sw::kConditionsNotSatisfied);
    const uint32_t amount = icrw::protocol::be32(a.data.data());
    // Compared unsigned, so an amount of FFFFFFFF is too large rather than -1, which would add
    // money. This relies on a balance that is not negative; past this line the amount fits int32_t
    // and the balance cannot fall below 0.
    if (amount > static_cast<uint32_t>(c.balance)) return reply(sw::kInsufficientBalance);
    c.balance -= static_cast<int32_t>(amount);
    return reply(sw::kOk, balance_bytes(c.balance));
}

template <typename Context>
struct Row {
    uint8_t cla;
    uint8_t ins;
    std::vector<uint8_t> (*handle)(const Apdu&, Context&);
};

constexpr Row<ProContext> kProCommands[] = {
    {0x00, 0xA4, pro_select},
    {0x00, 0x84, pro_challenge},
    {0x80, 0x5C, pro_balance},
    {0x80, 0x54, pro_debit},
};

// The SAM keeps no selection, so this only reports whether the file exists. The unused Rng is
// there to match the handler type of the table.
std::vector<uint8_t> sam_select(const Apdu& a, Rng&) {
    if (a.p1 != 0 || a.p2 != 0) return reply(sw::kIncorrectP1P2);
    const auto file = selected_file(a);
    if (!file) return reply(sw::kWrongLength);
    return reply(*file == kMasterFile ? sw::kOk : sw::kFileNotFound);
}

// The context here is the Rng itself, so get_challenge fits the table without a wrapper.
constexpr Row<Rng> kSamCommands[] = {
    {0x00, 0xA4, sam_select},
    {0x00, 0x84, get_challenge},
};

template <typename Context, std::size_t N>
std::vector<uint8_t> dispatch(const Row<Context> (&rows)[N], std::span<const uint8_t> raw, Context& context) {
    const auto a = apdu_split(raw);
    if (!a) return reply(sw::kWrongLength);
    // Tells the two refusals apart: 80 A4 has a known class and gets kInsNotSupported, while class
    // 90 matches no row and gets kClaNotSupported.
    bool class_known = false;
    for (const Row<Context>& row : rows) {
        if (row.cla != a->cla) continue;
        class_known = true;
        if (row.ins == a->ins) return row.handle(*a, context);
    }
    return reply(class_known ? sw::kInsNotSupported : sw::kClaNotSupported);
}

}  // namespace

std::vector<uint8_t> pro_apdu(std::span<const uint8_t> apdu, ProSession& session, int32_t& balance, Rng& rng) {
    ProContext context{session, balance, rng};
    return dispatch(kProCommands, apdu, context);
}

std::vector<uint8_t> sam_apdu(std::span<const uint8_t> apdu, Rng& rng) { return dispatch(kSamCommands, apdu, rng); }

std::vector<uint8_t> sam_atr() { return {std::begin(kSamAtr), std::end(kSamAtr)}; }

}  // namespace sim
