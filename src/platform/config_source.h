// Where the machine's configuration lives, as each platform keeps it
// (config_posix.cpp, config_win32.cpp): the environment, the file's
// default place, and the file read only when nobody else could have
// written it.
#pragma once

#include <optional>
#include <string>

namespace icrw {

// The variable's value; nullopt when unset, and always in a program that
// runs with another user's rights (set-user-ID), whose environment belongs
// to whoever started it.
std::optional<std::string> platform_environment(const char* name);

// The configuration file read when ICRW_CONFIG names none:
// /etc/icrw/ports.conf, or icrw.ini in the folder of the DLL (or of the
// program the library is linked into).
std::string platform_config_path();

// The file's text; nullopt with why empty when there is no such file, and
// with the reason in why when it is refused: not a regular file, larger
// than any port map, or (POSIX) owned by another user than root or the
// caller, or writable by its group or by others, since whoever may write
// it may redirect every program's reader.
std::optional<std::string> platform_read_config(const std::string& path, std::string& why);

}  // namespace icrw
