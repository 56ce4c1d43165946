// What the tool needs from the operating system beyond the C++ library:
// terminals, serial device names, the kind of an input file, and the
// hints that go with a failed open. platform_posix.cpp and
// platform_win32.cpp are the only sources of the tool that use system
// calls; the build takes the one of its platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace icrw::tool {

// Whether standard input or standard error is a terminal (a console).
bool stdin_is_terminal();
bool stderr_is_terminal();

// A serial device this machine has: its name (a path on POSIX, "COMn" on
// Windows) and, where the system says more, what it is.
struct SerialDevice {
    std::string name;
    std::string detail;   // "-> /dev/ttyUSB0" for a by-id link; may be empty
};
std::vector<SerialDevice> serial_devices();

// What stands behind a path given as input: a regular file, or something
// the tool refuses to read (a FIFO, a device, a directory, nothing).
enum class InputKind { regular, missing, directory, other };
InputKind input_kind(const std::string& path);

// A hint for a device the operating system refused to open with error
// `code`: who may open it ("add yourself to the dialout group"), or empty.
std::string open_hint(int32_t code, const std::string& device);

// The system's own name for a few errors the tool explains in its words
// ("permission denied", "busy", "no such device"), or empty.
std::string os_error_words(int32_t code);

void sleep_milliseconds(int32_t ms);

// Makes standard input binary (Windows would turn CR LF into LF).
void binary_stdin();

// Reads one line from standard input without echo when it is a terminal
// (a key typed by a person); false at end of input.
bool read_secret_line(std::string& line);

}  // namespace icrw::tool
