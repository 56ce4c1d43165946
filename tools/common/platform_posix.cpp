// The tool's system calls on Linux and other POSIX systems.
#include "common/platform.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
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

// Any access of the group or of other users, as ssh judges a private key.
constexpr mode_t kSharedBits = S_IRWXG | S_IRWXO;
constexpr int kTemporaryNameTries = 16;

// Closes a descriptor at the end of a scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A new file that nobody else may open: O_EXCL fails on any name that is
// taken, a link included, and O_NOFOLLOW says so once more.
int create_private(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
}

// Creates the temporary file beside `path`: NAME.partial, or where that
// name is taken (a dump killed before, or a name planted there) one with a
// random part, so that nothing standing at a name is ever written through.
int create_temporary(const std::string& path, std::string& temporary) {
    temporary = path + ".partial";
    int fd = create_private(temporary);
    std::random_device random;
    for (int i = 0; fd < 0 && errno == EEXIST && i < kTemporaryNameTries; ++i) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.partial", static_cast<unsigned>(random()));
        temporary = path + suffix;
        fd = create_private(temporary);
    }
    return fd;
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

FileRead read_whole_file(const std::string& path, std::size_t limit, bool owner_only, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // O_NONBLOCK: a FIFO opens without a writer and is then refused.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return errno == ENOENT ? FileRead::missing : FileRead::unreadable;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return FileRead::unreadable;
    if (!S_ISREG(st.st_mode)) return FileRead::not_regular;
    if (owner_only && (st.st_mode & kSharedBits) != 0) return FileRead::shared;
    std::vector<uint8_t> chunk(4096);
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileRead::unreadable;
        if (n == 0) return FileRead::ok;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
        if (bytes.size() > limit) return FileRead::too_large;
    }
}

std::string write_private_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string temporary;
    Descriptor out{create_temporary(path, temporary)};
    if (out.fd < 0) return std::strerror(errno);
    std::string failure;
    if (!write_all(out.fd, bytes) || ::fsync(out.fd) != 0) failure = std::strerror(errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
    // rename replaces whatever stands at the name, a link included, and
    // never writes through it.
    if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) failure = std::strerror(errno);
    if (!failure.empty()) ::unlink(temporary.c_str());
    return failure;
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

bool read_secret_line(std::string& line, const char* prompt) {
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::cerr << prompt << std::flush;
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    }
    return got;
}

}  // namespace icrw::tool
