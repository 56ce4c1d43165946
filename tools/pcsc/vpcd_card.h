// `icrw vpcd`: the reader as the "virtual card" of vsmartcard's virtual
// reader (vpcd), so that the PC/SC stack of any system where vpcd runs
// (pcscd on Linux, the Windows driver, the macOS bundle) reaches it.
//
// vpcd listens on one TCP port per slot (35963 for slot 0, the next for
// slot 1); the card side connects, and an open connection is a card in the
// slot. Every message both ways is a two-byte length, most significant
// first, and that many bytes: one byte from vpcd is a control byte (00
// power off, 01 power on, 02 reset, 04 send the ATR), more is a command
// APDU. Only the ATR request and APDUs are answered.
//
// Each slot (field and SAM) is served by the same slot logic as the
// pcsc-lite driver (ifd_reader.h): the storage-card commands, the reader's
// own commands and the CPU card and SAM pass-through. A slot connects when
// its card is there and closes its connection when the card leaves (or a
// command finds it gone, or the line fails), so that PC/SC applications
// see the removal; vpcd's ATR request at each of its polls is where the
// card's presence is checked. A vpcd that goes away (pcscd restarted) is
// connected again, every second, without a restart of the tool.
//
// Keys pass over these connections in clear: vpcd's ports must be reachable
// from this machine only (docs/pcsc.md says how on each system).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace icrw::pcsc {

struct VpcdOptions {
    int32_t port_number = 1;  // the library's COM number of the reader
    std::string device;       // mapped to it; empty: the platform's own
    std::string host = "127.0.0.1";
    uint16_t port = 35963;    // slot 0's; slot 1's is the next
};

// Runs until `stop` is set: opens the reader and serves both slots.
// Returns true after a stop, false when the reader cannot be opened.
bool run_vpcd(const VpcdOptions& options, const std::atomic<bool>& stop);

// HOST, HOST:PORT or [IPv6]:PORT into options; false for a text that is
// none of them or a port that leaves no room for slot 1's.
bool parse_vpcd_address(const std::string& text, VpcdOptions& options);

}  // namespace icrw::pcsc
