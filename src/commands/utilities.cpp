// Reader utilities: getreaderinfo, beep_command, SelectCardType.
//
// Commands that concern the reader rather than a card. getreaderinfo stores
// the operation code of prodecrement (16), so its outcome reads through that
// operation's message group; callers rely on this. beep_command holds the
// caller after its exchange for as long as the beeps are meant to take, on
// the failure path too, so that a program that beeps and then acts does not
// act while the buzzer sounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <thread>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "commands/command.h"
#include "protocol/catalogue.h"

namespace icrw {
namespace {

// Six bytes of reader information.
constexpr std::size_t kReaderInfoBytes = protocol::answer_field_size(protocol::code::kReaderInfo, "info");

constexpr int32_t kMaxBeepCount = ICRW_BEEP_COUNT_MAX;
constexpr int32_t kMinBeepDuration = ICRW_BEEP_DURATION_MIN;
constexpr int32_t kMaxBeepDuration = ICRW_BEEP_DURATION_MAX;
// The wait is count × duration ÷ kBeepWaitDivisor milliseconds.
constexpr int32_t kBeepWaitDivisor = 5;

}  // namespace
}  // namespace icrw

using namespace icrw;

extern "C" int32_t ICRW_CALL getreaderinfo(unsigned char* out) {
    const icrw::ExportCall call;
    begin_command(OP_PRO_DECREMENT);
    if (const auto refused = first_refusal({{out != nullptr, ST_PARAM1}}))
        return report_status(*refused);
    const Answer answer = transact(protocol::code::kReaderInfo);
    if (!answer) return rereport_status();
    // An answer with fewer than six data bytes leaves zero bytes in the
    // rest of out, never the BCC or older contents (docs/behaviour.md).
    std::memset(out, 0, kReaderInfoBytes + 1);
    std::memcpy(out, answer.data().data(), std::min(answer.data_size(), kReaderInfoBytes));
    return answer.report_status();
}

extern "C" int32_t ICRW_CALL beep_command(int32_t count, int32_t duration) {
    const icrw::ExportCall call;
    begin_command(OP_BEEP);
    if (const auto refused = first_refusal({{in_range(count, 0, kMaxBeepCount), ST_PARAM1},
                                            {in_range(duration, kMinBeepDuration, kMaxBeepDuration), ST_PARAM2}}))
        return report_status(*refused);
    const std::chrono::milliseconds wait{count * duration / kBeepWaitDivisor};
    const Answer answer = transact(protocol::code::kBeep, {Field::byte(count), Field::be16(duration)});
    std::this_thread::sleep_for(wait);
    return answer.outcome();
}

extern "C" int32_t ICRW_CALL SelectCardType(int32_t /*card_type*/) { return 0; }
