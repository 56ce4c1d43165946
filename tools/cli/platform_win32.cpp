// The tool's system calls on Windows.
#include "platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace icrw::tool {

namespace {

// serial_devices probes each number up to this one, so higher COM numbers are not listed.
constexpr int32_t kHighestPort = 256;

}  // namespace

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

// The COM names the system knows, each with the device it stands for.
std::vector<SerialDevice> serial_devices() {
    std::vector<SerialDevice> devices;
    char target[512];
    for (int32_t n = 1; n <= kHighestPort; ++n) {
        const std::string name = "COM" + std::to_string(n);
        // Zero means the name is not defined or its target does not fit the buffer; either way the
        // port is skipped. Counting upwards puts COM10 after COM9 without a sort.
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0)
            devices.push_back({name, std::string("-> ") + target});
    }
    return devices;
}

InputKind input_kind(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // This test has to come first: the invalid value has all bits set and would otherwise pass as
    // a directory. Any failed query, not just an absent file, counts as missing.
    if (attributes == INVALID_FILE_ATTRIBUTES) return InputKind::missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return InputKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return InputKind::other;
    return InputKind::regular;
}

std::string open_hint(int32_t code, const std::string&) {
    switch (code) {
        // Windows reports a COM port that is already open as access denied, so both codes get the
        // same hint.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return "another program holds the port; close it first";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "is the reader plugged in? icrw ports lists the COM ports";
        default: return "";
    }
}

std::string os_error_words(int32_t code) {
    switch (code) {
        case ERROR_ACCESS_DENIED: return "access denied";
        case ERROR_SHARING_VIOLATION: return "busy";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "no such port";
        default: return "";
    }
}

void binary_stdin() { _setmode(_fileno(stdin), _O_BINARY); }

void sleep_milliseconds(int32_t ms) { Sleep(static_cast<DWORD>(ms)); }

bool read_secret_line(std::string& line) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    // The call fails for a pipe or a file, so it doubles as the console test; saved holds a real
    // mode only when it succeeds.
    const bool console = GetConsoleMode(in, &saved) != 0;
    if (console) SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (console) {
        SetConsoleMode(in, saved);
        // The user's Enter was not echoed either, so the cursor is moved on here, on standard
        // error to keep it out of the results.
        std::cerr << '\n';
    }
    // In binary mode a piped "key\r\n" reaches getline untranslated and leaves "key\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return got;
}

}  // namespace icrw::tool
