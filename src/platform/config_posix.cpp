// The machine's configuration on POSIX (see config_source.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/config_source.h"

namespace icrw {

namespace {

// Far more than 256 lines of "N = URL".
constexpr off_t kMaxConfigBytes = 64 * 1024;

}  // namespace

std::optional<std::string> platform_environment(const char* name) {
    // secure_getenv itself returns null in a set-user-ID program, so that case and an unset
    // variable both leave here as nullopt; a variable set to nothing gives an empty string.
    const char* value = secure_getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string platform_config_path() { return "/etc/icrw/ports.conf"; }

std::optional<std::string> platform_read_config(const std::string& path, std::string& why) {
    why.clear();
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // can refuse it instead of hanging.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing folder also gives ENOENT and counts as no file; EACCES, for one, is reported.
        if (errno != ENOENT) why = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // Examines the descriptor, not the path, so a file renamed into place meanwhile is not read
    // unchecked. The first failing test names the reason: root's file with mode 0664 keeps 0020
    // under the mask and is refused, 0644 passes.
    const char* refused = fstat(fd, &st) != 0            ? "cannot be examined"
                          : !S_ISREG(st.st_mode)         ? "not a regular file"
                          : st.st_size > kMaxConfigBytes ? "larger than 64 KiB"
                          : st.st_uid != 0 && st.st_uid != geteuid()
                              ? "owned by another user (only root's or the caller's own file is read)"
                          : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0
                              ? "writable by its group or by others (chmod go-w it)"
                              : nullptr;
    std::string text;
    if (refused == nullptr) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        // Reads at most the size checked above, so a file growing meanwhile cannot pass the limit;
        // one that shrank ends the loop at 0.
        while (done < text.size()) {
            const ssize_t r = read(fd, text.data() + done, text.size() - done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += static_cast<std::size_t>(r);
        }
        text.resize(done);
    }
    close(fd);
    if (refused != nullptr) {
        why = refused;
        return std::nullopt;
    }
    return text;
}

}  // namespace icrw
