// Win32 implementation of the library's files (see files.h).
#include "platform/files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

namespace icrw {

namespace {

// A plain disk file with one name: not a device (NUL, COM2, CON), a pipe,
// a directory or a reparse point (a symbolic link or a junction), and no
// second hard link through which another name would see the records.
bool is_plain_trace_file(HANDLE file) {
    if (GetFileType(file) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == 0) return false;
    constexpr DWORD kRefused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    return info.nNumberOfLinks == 1 && (info.dwFileAttributes & kRefused) == 0;
}

}  // namespace

// CreateFile rather than fopen, so that the file is checked before it is
// emptied: OPEN_ALWAYS opens or creates it without truncating, and
// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target,
// so its attributes show it and it is refused like a symlink on POSIX.
// Only then is the file emptied and handed to the C runtime. Windows has no
// owner-only mode bits to set at creation: the file takes the access of
// the folder it is created in.
std::FILE* platform_open_trace_file(const char* path) {
    const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    if (!is_plain_trace_file(file) || SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        SetEndOfFile(file) == 0) {
        CloseHandle(file);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb+");
    if (f == nullptr) _close(fd);  // closes the handle with it
    return f;
}

// Windows has no fork(); nothing calls this there.
void platform_abandon_inherited_file(std::FILE* file) { std::fclose(file); }

}  // namespace icrw
