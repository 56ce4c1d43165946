// Fuzz target: the pcsc-lite driver's IFDHTransmitToICC, with the calls
// around it, against arbitrary answers of the reader.
//
// Each input starts from a driver that has opened a reader on a port
// whose line is the input (see FuzzPort): the first answers (the clock
// set, the SAM's reset, the card's selection at power-up) are given ahead
// of the input, so that runs reach the commands at once. Then the input
// is a sequence of calls: a selector byte, the call's arguments, and one
// answer record for each frame the call writes. A transmit takes an APDU of
// any length and bytes to either slot, the storage-card commands and the
// reader's own commands of class FF among them (the buzzer's count made 0),
// with a response buffer of a palette size, exactly that
// long on the heap. Every call must come back with one of the interface's
// codes; a transmit that succeeds must have written a status word at least
// and no more than the buffer holds. The channels are closed at the end,
// which wipes the key slots and frees the library session.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "ifd_interface.h"

using namespace icrw::fuzz;

namespace {

constexpr DWORD kFieldLun = 0;
constexpr DWORD kSamLun = 1;
constexpr DWORD kResponseSizes[] = {0, 1, 2, 3, 17, 18, 19, 33, 258, 261, 65538};
constexpr DWORD kActions[] = {IFD_POWER_UP, IFD_POWER_DOWN, IFD_RESET, 0, 499, 503};
constexpr DWORD kTags[] = {TAG_IFD_SLOTS_NUMBER, TAG_IFD_SIMULTANEOUS_ACCESS, TAG_IFD_THREAD_SAFE,
                           TAG_IFD_SLOT_THREAD_SAFE, TAG_IFD_ATR, SCARD_ATTR_ATR_STRING,
                           SCARD_ATTR_ICC_PRESENCE, SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_ATTR_VENDOR_NAME,
                           SCARD_ATTR_VENDOR_IFD_VERSION, 0, 0xFFFFFFFF};
constexpr RESPONSECODE kCodes[] = {IFD_SUCCESS, IFD_ERROR_TAG, IFD_ERROR_NOT_SUPPORTED, IFD_PROTOCOL_NOT_SUPPORTED,
                                   IFD_ERROR_POWER_ACTION, IFD_COMMUNICATION_ERROR, IFD_RESPONSE_TIMEOUT,
                                   IFD_NOT_SUPPORTED, IFD_ICC_PRESENT, IFD_ICC_NOT_PRESENT, IFD_NO_SUCH_DEVICE,
                                   IFD_ERROR_INSUFFICIENT_BUFFER};

// The answers ahead of the input: the port opens (a record byte), the
// clock set, the SAM's reset and the card's selection succeed.
const uint8_t kPrelude[] = {
    0x00,
    5, 0x60, 0x01, 0x01, 0x60, 0x03,
    11, 0x60, 0x07, 0x01, 0x3B, 0x04, 0x49, 0x43, 0x52, 0x57, 0x56, 0x03,
    10, 0x60, 0x06, 0x01, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x79, 0x03,
};

template <typename T, std::size_t N>
T pick(Input& in, const T (&palette)[N]) {
    return palette[in.byte() % N];
}

void check_code(RESPONSECODE code, const char* call) {
    for (const RESPONSECODE known : kCodes)
        if (code == known) return;
    check(false, call);
}

// The reader's buzzer command (FF F1, P1 the count) holds its caller for
// the beeps' time, up to 12 s: its count is made 0 here, so that no input
// spends the run's time asleep, and everything else of it stays fuzzed.
void silence_buzzer(std::string& apdu) {
    constexpr char kClass = '\xFF', kBuzzer = '\xF1';
    constexpr std::size_t kCountAt = 2;
    if (apdu.size() > kCountAt && apdu[0] == kClass && apdu[1] == kBuzzer) apdu[kCountAt] = 0;
}

void transmit(Input& in, DWORD lun) {
    const std::size_t length = in.byte() % 2 == 0 ? in.byte() : in.uint16() % 300;
    std::string apdu = in.bytes(length);
    silence_buzzer(apdu);
    const DWORD size = pick(in, kResponseSizes);
    const auto response = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    DWORD response_length = size;
    SCARD_IO_HEADER send{1, 0};
    SCARD_IO_HEADER receive{0, 0};
    const RESPONSECODE code =
        IFDHTransmitToICC(lun, send, reinterpret_cast<PUCHAR>(const_cast<char*>(apdu.data())),
                          static_cast<DWORD>(apdu.size()), response.get(), &response_length, &receive);
    check_code(code, "IFDHTransmitToICC gives one of the interface's codes");
    if (code == IFD_SUCCESS) {
        check(response_length >= 2 && response_length <= size, "a response holds a status word and fits");
    } else {
        check(response_length == 0, "a failed transmit leaves no response");
    }
}

void power(Input& in, DWORD lun) {
    const DWORD action = pick(in, kActions);
    uint8_t atr[MAX_ATR_SIZE] = {};
    DWORD length = in.byte() % 2 == 0 ? MAX_ATR_SIZE : in.byte() % (MAX_ATR_SIZE + 1);
    const DWORD size = length;
    const RESPONSECODE code = IFDHPowerICC(lun, action, atr, &length);
    check_code(code, "IFDHPowerICC gives one of the interface's codes");
    check(length <= size, "an ATR fits its buffer");
}

void capability(Input& in, DWORD lun) {
    const DWORD tag = pick(in, kTags);
    uint8_t value[64] = {};
    DWORD length = in.byte() % 65;
    const DWORD size = length;
    check_code(IFDHGetCapabilities(lun, tag, &length, value), "IFDHGetCapabilities gives one of the codes");
    check(length <= size, "a capability fits its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> bytes(std::begin(kPrelude), std::end(kPrelude));
    bytes.insert(bytes.end(), data, data + size);
    Input in(bytes.data(), bytes.size());
    begin_input(in, false, true);
    char device[] = "/dev/fuzz";
    if (IFDHCreateChannelByName(kFieldLun, device) == IFD_SUCCESS &&
        IFDHCreateChannelByName(kSamLun, device) == IFD_SUCCESS) {
        uint8_t atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        IFDHPowerICC(kFieldLun, IFD_POWER_UP, atr, &length);
        for (int calls = 0; !in.empty() && calls < 64; ++calls) {
            const uint8_t selector = in.byte();
            const DWORD lun = selector & 1 ? kSamLun : kFieldLun;
            switch ((selector >> 1) % 8) {
                case 0: case 1: case 2: case 3: transmit(in, lun); break;
                case 4: check_code(IFDHICCPresence(lun), "IFDHICCPresence gives one of the codes"); break;
                case 5: power(in, lun); break;
                case 6: capability(in, lun); break;
                default: transmit(in, 0x10000 | lun); break;  // a reader that was never opened
            }
        }
    }
    IFDHCloseChannel(kFieldLun);
    IFDHCloseChannel(kSamLun);
    end_input();
    return 0;
}
