// libifd-icrw.so: the reader as pcsc-lite sees it, an IFD handler of
// interface version 3. pcscd loads it for each reader configured in
// /etc/reader.conf.d/ (DEVICENAME the port, LIBPATH this file) and calls
// the functions below, from its polling thread and from its clients'
// threads; they are the only names the library exports.
//
// Lun carries the reader's index in its high 16 bits and the slot in its
// low 16 bits. Each reader keeps its own library session and port, so
// several readers work at once; the two slots of one reader share its line
// and its lock.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "driver_log.h"
#include "ifd_interface.h"
#include "ifd_reader.h"

using icrw::pcsc::kSlots;
using icrw::pcsc::LogLevel;
using icrw::pcsc::Reader;
using icrw::pcsc::driver_log;

namespace {

// As many readers as pcscd serves.
constexpr std::size_t kMaxReaders = 16;
constexpr char kVendorName[] = "icrw";
// 0xMMmmbbbb: major, minor and build (the patch level) of the driver.
constexpr DWORD kVendorVersion = (DWORD{ICRW_VERSION_MAJOR} << 24) | (DWORD{ICRW_VERSION_MINOR} << 16) |
                                 DWORD{ICRW_VERSION_PATCH};
// Readers named by DEVICENAME take the highest COM numbers, one each;
// the channel numbers of IFDHCreateChannel name the COM ports below them,
// opened at the library's default device for that number.
constexpr int32_t kLastPortNumber = 256;
constexpr DWORD kLastChannel = kLastPortNumber - kMaxReaders;

struct ReaderEntry {
    std::shared_ptr<Reader> reader;
    std::array<bool, kSlots> slot_open{};
};

std::mutex readers_mutex;
std::array<ReaderEntry, kMaxReaders> readers;

std::size_t reader_index(DWORD lun) { return lun >> 16; }
int slot_of(DWORD lun) { return static_cast<int>(lun & 0xFFFF); }
bool lun_valid(DWORD lun) { return reader_index(lun) < kMaxReaders && slot_of(lun) < kSlots; }

// The reader of an open channel, or null.
std::shared_ptr<Reader> open_reader_of(DWORD lun) {
    if (!lun_valid(lun)) return nullptr;
    const std::lock_guard<std::mutex> lock(readers_mutex);
    ReaderEntry& entry = readers[reader_index(lun)];
    return entry.reader && entry.slot_open[static_cast<std::size_t>(slot_of(lun))] ? entry.reader : nullptr;
}

RESPONSECODE channel_open(DWORD lun, const std::string& device, int32_t port_number) {
    if (!lun_valid(lun)) return IFD_COMMUNICATION_ERROR;
    const std::lock_guard<std::mutex> lock(readers_mutex);
    ReaderEntry& entry = readers[reader_index(lun)];
    if (!entry.reader) entry.reader = std::make_shared<Reader>(static_cast<int>(reader_index(lun)));
    Reader& reader = *entry.reader;
    const std::lock_guard<std::mutex> reader_lock(reader.mutex());
    if (!reader.is_open()) {
        if (const RESPONSECODE code = reader.open(device, port_number); code != IFD_SUCCESS) {
            entry.reader.reset();
            return code;
        }
    } else if (reader.device() != device) {
        // One reader, one port: the other slot names the same device.
        driver_log(LogLevel::error, "reader %zu: slot %d names %s, not %s", reader_index(lun), slot_of(lun),
                   device.c_str(), reader.device().c_str());
        return IFD_COMMUNICATION_ERROR;
    }
    entry.slot_open[static_cast<std::size_t>(slot_of(lun))] = true;
    return IFD_SUCCESS;
}

// A one-byte or four-byte value, as pcscd reads capabilities.
RESPONSECODE give(std::span<const uint8_t> value, PDWORD length, PUCHAR out) {
    if (length == nullptr || out == nullptr) return IFD_COMMUNICATION_ERROR;
    if (value.size() > *length) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    *length = static_cast<DWORD>(value.size());
    return IFD_SUCCESS;
}

// The capabilities that do not depend on a reader's state.
bool static_capability(DWORD tag, std::vector<uint8_t>& value) {
    switch (tag) {
        case TAG_IFD_SLOTS_NUMBER: value = {kSlots}; return true;
        case TAG_IFD_SIMULTANEOUS_ACCESS: value = {kMaxReaders}; return true;
        case TAG_IFD_THREAD_SAFE: value = {1}; return true;
        // The slots of a reader share one line.
        case TAG_IFD_SLOT_THREAD_SAFE: value = {0}; return true;
        case SCARD_ATTR_VENDOR_NAME: value.assign(kVendorName, kVendorName + sizeof kVendorName - 1); return true;
        case SCARD_ATTR_VENDOR_IFD_VERSION:
            value = {static_cast<uint8_t>(kVendorVersion), static_cast<uint8_t>(kVendorVersion >> 8),
                     static_cast<uint8_t>(kVendorVersion >> 16), static_cast<uint8_t>(kVendorVersion >> 24)};
            return true;
        default: return false;
    }
}

}  // namespace

// Everything else is hidden; the version script (exports.map) says the same.
#define IFD_EXPORT __attribute__((visibility("default")))

extern "C" {

IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    if (DeviceName == nullptr || *DeviceName == '\0') return IFD_COMMUNICATION_ERROR;
    return channel_open(Lun, DeviceName, kLastPortNumber - static_cast<int32_t>(reader_index(Lun)));
}

IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    if (Channel == 0 || Channel > kLastChannel) return IFD_COMMUNICATION_ERROR;
    // The empty device name: the library's own device for that COM number.
    return channel_open(Lun, "", static_cast<int32_t>(Channel));
}

IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    if (!lun_valid(Lun)) return IFD_COMMUNICATION_ERROR;
    const std::lock_guard<std::mutex> lock(readers_mutex);
    ReaderEntry& entry = readers[reader_index(Lun)];
    if (!entry.reader) return IFD_SUCCESS;
    entry.slot_open[static_cast<std::size_t>(slot_of(Lun))] = false;
    if (entry.slot_open[0] || entry.slot_open[1]) return IFD_SUCCESS;
    {
        const std::lock_guard<std::mutex> reader_lock(entry.reader->mutex());
        entry.reader->close();
    }
    entry.reader.reset();
    return IFD_SUCCESS;
}

IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    std::vector<uint8_t> value;
    if (static_capability(Tag, value)) return give(value, Length, Value);
    const std::shared_ptr<Reader> reader = open_reader_of(Lun);
    if (reader == nullptr) return IFD_COMMUNICATION_ERROR;
    const std::lock_guard<std::mutex> lock(reader->mutex());
    if (!reader->attribute(slot_of(Lun), Tag, value)) return IFD_ERROR_TAG;
    return give(value, Length, Value);
}

IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

// The reader speaks to its cards itself: T=0 and T=1 are both accepted,
// and no PTS is exchanged.
IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
    if (open_reader_of(Lun) == nullptr) return IFD_COMMUNICATION_ERROR;
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    const std::shared_ptr<Reader> reader = open_reader_of(Lun);
    if (reader == nullptr) return IFD_COMMUNICATION_ERROR;
    const std::lock_guard<std::mutex> lock(reader->mutex());
    return reader->power(slot_of(Lun), Action, Atr, AtrLength);
}

IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    const std::shared_ptr<Reader> reader = open_reader_of(Lun);
    if (reader == nullptr || (TxBuffer == nullptr && TxLength != 0)) {
        if (RxLength != nullptr) *RxLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    if (RecvPci != nullptr) RecvPci->Length = 0;
    const std::lock_guard<std::mutex> lock(reader->mutex());
    return reader->transmit(slot_of(Lun), {TxBuffer, TxLength}, RxBuffer, RxLength);
}

// The reader has no commands of its own for applications.
IFD_EXPORT RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD pdwBytesReturned) {
    if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
    return IFD_ERROR_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
    const std::shared_ptr<Reader> reader = open_reader_of(Lun);
    if (reader == nullptr) return IFD_COMMUNICATION_ERROR;
    const std::lock_guard<std::mutex> lock(reader->mutex());
    return reader->presence(slot_of(Lun));
}

}  // extern "C"
