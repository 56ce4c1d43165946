// POSIX implementation of the library's files (see files.h).
#include "platform/files.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/threads.h"

namespace icrw {

namespace {

// Why an opened path may not hold a trace, as the system's error number
// that the caller reads back through icrw_last_os_error; 0 when it may.
// Only a regular file is written: a FIFO nobody reads would stop every
// exchange at its first trace record, and a device or a directory is no
// place for one (EINVAL). A file with a second hard link is refused
// (EMLINK): the other name may be a file its owner expects untouched, or
// one others can read through a folder they can enter. A file of another
// user is refused (EPERM) even where fchmod would succeed (the caller is
// root): its owner can chmod it back at any moment and read the serials,
// block data and purse values written into it, as anyone could plant one
// in a shared folder for the trace of a program run by root.
int trace_file_refusal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_nlink != 1) return EMLINK;
    if (st.st_uid != geteuid()) return EPERM;
    return 0;
}

// Makes the checked file the trace: owner-only, emptied, blocking again.
int trace_file_prepare(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ftruncate(fd, 0) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

}  // namespace

// open(2) rather than fopen, so that the mode of a new file is 0600 from
// its first moment: a chmod after fopen would leave a window in which
// another user could open it for reading. An existing file is set to 0600
// with fchmod on the open descriptor before anything is written, so an
// earlier session's trace that others could read is not filled with this
// one's records. O_NOFOLLOW refuses a symlink as the last component (ELOOP),
// so a link planted at the path cannot make the trace overwrite its target.
// O_NONBLOCK keeps a FIFO from holding the open. Nothing is truncated
// before every check of trace_file_refusal has passed. Every refusal is
// recorded with the path, so the caller can say why 10025 came back.
std::FILE* platform_open_trace_file(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        record_os_error(errno, path);
        return nullptr;
    }
    int refusal = trace_file_refusal(fd);
    if (refusal == 0) refusal = trace_file_prepare(fd);
    std::FILE* f = refusal == 0 ? fdopen(fd, "wb+") : nullptr;
    if (f == nullptr) {
        record_os_error(refusal != 0 ? refusal : errno, path);
        ::close(fd);
    }
    return f;
}

// The file offset is shared with the parent, so anything the child wrote
// would land among the parent's records: the buffer is dropped unwritten.
void platform_abandon_inherited_file(std::FILE* file) {
    __fpurge(file);
    std::fclose(file);
}

}  // namespace icrw
