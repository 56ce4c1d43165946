// The tool's system calls on Linux and other POSIX systems.
#include "platform.h"

#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace icrw::tool {

namespace {

// Serial devices in the order people look for them: stable names of USB
// adapters first, then the adapters, then the built-in ports.
constexpr const char* kDevicePatterns[] = {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*",
                                           "/dev/ttyS*"};

std::vector<std::string> matching(const char* pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    if (glob(pattern, 0, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    globfree(&found);
    // ttyS10 after ttyS9: by number where the names differ only in it.
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return paths;
}

bool is_character_device(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The ports a ttyS name stands for exist as nodes whether or not there is
// a UART behind them; the kernel gives a real one a device link in sysfs.
bool has_hardware(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.rfind("ttyS", 0) != 0) return true;
    std::error_code ec;
    return std::filesystem::exists("/sys/class/tty/" + name + "/device/driver", ec);
}

}  // namespace

bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }
bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

std::vector<SerialDevice> serial_devices() {
    std::vector<SerialDevice> devices;
    for (const char* pattern : kDevicePatterns) {
        for (const std::string& path : matching(pattern)) {
            if (!is_character_device(path) || !has_hardware(path)) continue;
            SerialDevice d{path, ""};
            std::error_code ec;
            if (std::filesystem::is_symlink(path, ec))
                d.detail = "-> " + std::filesystem::canonical(path, ec).string();
            devices.push_back(d);
        }
    }
    return devices;
}

InputKind input_kind(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return InputKind::missing;
    if (S_ISREG(st.st_mode)) return InputKind::regular;
    if (S_ISDIR(st.st_mode)) return InputKind::directory;
    return InputKind::other;
}

std::string open_hint(int32_t code, const std::string& device) {
    if (code == EACCES || code == EPERM) {
        struct stat st {};
        // Where the device's group may open it, joining the group is the
        // way (dialout for serial adapters); otherwise only its owner may.
        if (stat(device.c_str(), &st) == 0) {
            const struct group* g = getgrgid(st.st_gid);
            if (g != nullptr && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
                return std::string("add yourself to the ") + g->gr_name + " group";
            const struct passwd* owner = getpwuid(st.st_uid);
            return std::string("only ") + (owner != nullptr ? owner->pw_name : "its owner") + " may open it";
        }
        return "ask the owner of the device for access";
    }
    if (code == EBUSY || code == EWOULDBLOCK) return "another program holds the port; close it first";
    if (code == ENOENT || code == ENXIO || code == ENODEV)
        return "is the reader plugged in? icrw ports lists the serial devices";
    return "";
}

std::string os_error_words(int32_t code) {
    switch (code) {
        case EACCES:
        case EPERM: return "permission denied";
        case EBUSY: return "busy";
        case ENOENT: return "no such device";
        case ENXIO:
        case ENODEV: return "no device behind the name";
        default: break;
    }
    if (code == EWOULDBLOCK) return "busy";
    return "";
}

void binary_stdin() {}

void sleep_milliseconds(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool read_secret_line(std::string& line) {
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    }
    return got;
}

}  // namespace icrw::tool
