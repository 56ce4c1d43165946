// Waiting for a card, and for it to leave: the poll loop of icrw_wait_card
// and icrw_wait_removal, and the cancel that ends it from another thread.
//
// A wait is one call on its session: it holds the session for as long as
// it polls, so that no other thread's command lands between two polls, and
// it ends early only through the session's WaitSignal (core/wait_signal.h),
// which a cancel, the session's freeing and the library's unload reach
// without that lock. Each poll is one exchange of the command road; between
// polls the wait sleeps to the next poll's start, so polls begin a poll
// interval apart whatever an exchange takes. What each poll sends, and why
// it disturbs no card that stays, is written in icrw_ext.h.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "commands/command.h"
#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "platform/threads.h"
#include "protocol/catalogue.h"

namespace icrw {
namespace {

namespace code = protocol::code;
namespace status = protocol::status;

constexpr int32_t kNoTimeout = -1;
constexpr std::size_t kSerialChars = kSerialTextSize - 1;
constexpr int32_t kMaxReaderStatus = 255;

// What a poll found: the wait's result, or nothing yet.
using PollResult = std::optional<int32_t>;

// The wait under way, as the signal knows it, for the whole call.
class WaitUnderWay {
public:
    explicit WaitUnderWay(WaitSignal& signal) : signal_(signal) { signal_.begin(); }
    ~WaitUnderWay() { signal_.end(); }
    WaitUnderWay(const WaitUnderWay&) = delete;
    WaitUnderWay& operator=(const WaitUnderWay&) = delete;

private:
    WaitSignal& signal_;
};

// Polls until poll() gives a result, the time-out passes or a cancel comes.
template <typename Poll>
int32_t wait_for(int32_t timeout_ms, Poll poll) {
    ReaderContext& ctx = context();
    const uint64_t start = monotonic_ms();
    const uint64_t deadline = timeout_ms == kNoTimeout ? kNoDeadline : start + static_cast<uint64_t>(timeout_ms);
    const WaitUnderWay under_way(ctx.wait);
    for (uint64_t next = start;;) {
        if (ctx.wait.cancelled()) break;
        if (const PollResult result = poll()) return *result;
        const uint64_t now = monotonic_ms();
        if (now >= deadline) {
            report_status(ST_WAIT_TIMEOUT);
            return ICRW_WAIT_TIMEOUT;
        }
        next = std::max(next + static_cast<uint64_t>(ctx.poll_interval_ms), now);
        ctx.wait.sleep_until(std::min(next, deadline), library_closing);
    }
    report_status(ST_WAIT_CANCELLED);
    return ICRW_WAIT_CANCELLED;
}

// The last exchange failed (a library code rather than a reader status
// byte stands): the wait ends with that failure.
bool exchange_failed() { return !in_range(context().last_status, 0, kMaxReaderStatus); }

// One open request as opencard_h sends it; serial holds the card's serial
// number when one answered, else an empty text.
struct OpenPoll {
    bool failed;
    bool card;
};

OpenPoll poll_open(char* serial) {
    std::memset(serial, 0, kSerialTextSize);
    opencard_h(serial);
    if (exchange_failed()) return {true, false};
    return {false, context().last_status == status::kOk && serial[0] != '\0'};
}

PollResult poll_card(char* serial) {
    const OpenPoll open = poll_open(serial);
    if (open.failed) return rereport_status();
    if (open.card) return 0;
    return std::nullopt;
}

// The card waited for is not open any more: one open request tells an
// empty field from a card, and a different card from the one that left.
PollResult after_card_left(const char* left, char* serial, bool same_card_stays) {
    char found[kSerialTextSize];
    const OpenPoll open = poll_open(found);
    if (open.failed) return rereport_status();
    const bool same = open.card && left[0] != '\0' && std::memcmp(found, left, kSerialChars) == 0;
    if (open.card && !same) {
        if (serial != nullptr) std::memcpy(serial, found, kSerialTextSize);
        return ICRW_WAIT_OTHER_CARD;
    }
    if (same && same_card_stays) return std::nullopt;
    return report_status(ST_OK);
}

// A card in a CPU-card session: an empty pass-through, which reaches no
// card; the reader answers 00 once it holds no open card.
PollResult poll_cpu_card(const char* waited, char* serial) {
    begin_command(OP_PRO_COMMAND);
    const Answer answer = transact(code::kProApdu);
    if (!answer) return rereport_status();
    if (answer.status_byte() != status::kNoCard) return std::nullopt;
    // The card that left lost its session, even if it is back by now.
    return after_card_left(waited, serial, false);
}

PollResult poll_removal(char* waited, char* serial) {
    if (context().card.cpu_session) return poll_cpu_card(waited, serial);
    // With no card known, the first card that answers is the one waited
    // for: the wait is then for an empty field.
    if (waited[0] == '\0') {
        char found[kSerialTextSize];
        const OpenPoll open = poll_open(found);
        if (open.failed) return rereport_status();
        if (!open.card) return report_status(ST_OK);
        std::memcpy(waited, found, kSerialTextSize);
        return std::nullopt;
    }
    return after_card_left(waited, serial, true);
}

}  // namespace
}  // namespace icrw

using namespace icrw;

extern "C" int32_t ICRW_CALL icrw_wait_card(int32_t timeout_ms, char* serial) {
    const ExportCall call;
    begin_command(OP_OPEN_CARD);
    if (const auto refused = first_refusal({{timeout_ms >= kNoTimeout, ST_PARAM1}, {serial != nullptr, ST_PARAM2}}))
        return report_status(*refused);
    const int32_t result = wait_for(timeout_ms, [serial] { return poll_card(serial); });
    if (result != 0) std::memset(serial, 0, kSerialTextSize);
    return result;
}

extern "C" int32_t ICRW_CALL icrw_wait_removal(int32_t timeout_ms, char* serial) {
    const ExportCall call;
    begin_command(OP_OPEN_CARD);
    if (const auto refused = first_refusal({{timeout_ms >= kNoTimeout, ST_PARAM1}})) return report_status(*refused);
    if (serial != nullptr) std::memset(serial, 0, kSerialTextSize);
    char waited[kSerialTextSize];
    std::memcpy(waited, context().card.serial, kSerialTextSize);
    return wait_for(timeout_ms, [&waited, serial] { return poll_removal(waited, serial); });
}

extern "C" int32_t ICRW_CALL icrw_wait_cancel(int32_t session) { return session_wait_cancel(session) ? 0 : 1; }

extern "C" int32_t ICRW_CALL icrw_set_poll_interval(int32_t interval_ms) {
    const ContextLock lock;
    if (!in_range(interval_ms, ICRW_POLL_INTERVAL_MIN, ICRW_POLL_INTERVAL_MAX)) return 1;
    context().poll_interval_ms = interval_ms;
    return 0;
}

extern "C" int32_t ICRW_CALL icrw_poll_interval(void) {
    const ContextLock lock;
    return context().poll_interval_ms;
}
