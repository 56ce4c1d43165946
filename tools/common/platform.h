// What the tool needs from the operating system beyond the C++ library:
// terminals, serial device names, the kind of an input file, files that
// hold keys, and the hints that go with a failed open. platform_posix.cpp and
// platform_win32.cpp are the only sources of the tool that use system
// calls, beside the TCP connections of socket.h; the build takes the one
// of its platform.
#pragma once

#include <cstddef>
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

// Reads a whole regular file of at most `limit` bytes. With `owner_only`
// (a file of keys) a file its group or other users may read or change is
// refused, as ssh refuses such a private key; on Windows, whose files are
// guarded by their access lists, that test is left to the folder's. The
// file is judged by what was opened, never by a second look at its name,
// and a FIFO or a device is refused without waiting on it.
enum class FileRead { ok, missing, not_regular, shared, too_large, unreadable };
FileRead read_whole_file(const std::string& path, std::size_t limit, bool owner_only, std::vector<uint8_t>& bytes);

// Writes `bytes` under `path` so that no other user may read them and no
// planted link is followed: a new file beside it (created exclusively,
// owner-only: mode 0600 on POSIX, an access list of the user alone on
// Windows), flushed and renamed over the name, which replaces a link
// there rather than writing through it. Returns empty, or what failed.
std::string write_private_file(const std::string& path, const std::vector<uint8_t>& bytes);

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
// (a key typed by a person), asking for it there with `prompt` once the
// echo is off; false at end of input.
bool read_secret_line(std::string& line, const char* prompt);

}  // namespace icrw::tool
