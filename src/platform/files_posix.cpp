// POSIX implementation of the library's files (see files.h).
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace icrw {

// open(2) rather than fopen, so that the mode of a new file is 0600 from
// its first moment: a chmod after fopen would leave a window in which
// another user could open it for reading. O_NOFOLLOW refuses a symlink as
// the last component, so a link planted at the path cannot make the trace
// overwrite its target; O_NONBLOCK keeps a FIFO from holding the open. Only
// a regular file is emptied and written: a FIFO, a device or a directory
// is refused (a FIFO nobody reads would stop every exchange at its first
// trace record).
std::FILE* platform_open_trace_file(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb+");
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace icrw
