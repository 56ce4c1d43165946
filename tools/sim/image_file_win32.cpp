// The card image files and the frame log on Windows (see image_file.h).
//
// The same rules as on POSIX in the Windows file API: only a regular file
// is served (a reparse point, which is how Windows links files, a device
// or a pipe is refused without being followed or waited on); a served
// image is locked (an exclusive byte-range lock far past any image's end,
// so that other programs may still read it, while a second simulator is
// refused); every save goes to a new file beside the image, flushed,
// locked and moved over it, write-through. Files take the permissions of their
// folder: keep images and logs in a folder of your own profile.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <optional>

#include "sim/image_file.h"

namespace sim {

namespace {

constexpr std::size_t kReadLimit = 64 * 1024 + 1;
constexpr int kLockAttempts = 16;
// The lock: one byte at the top of the 63-bit range, which no image
// reaches, so that it bars no reader of the image's bytes.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFF;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string error_text(DWORD code = GetLastError()) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                   nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens path only when it is a regular file on a disk, never through a
// reparse point. INVALID_HANDLE_VALUE with a reason in error; the last
// error stays ERROR_FILE_NOT_FOUND for a missing file.
HANDLE open_regular(const std::string& path, DWORD access, DWORD disposition, std::string& error) {
    const HANDLE h = CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = error_text(code);
        SetLastError(code);
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const char* refused = GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)
                              ? "not a regular file, refused"
                          : (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? "a symbolic link, refused"
                          : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0     ? "not a regular file, refused"
                          : info.nNumberOfLinks > 1 ? "has more than one hard link, refused"
                                                    : nullptr;
    if (refused != nullptr) {
        error = refused;
        CloseHandle(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool lock_handle(HANDLE h) {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

std::optional<std::string> read_all(HANDLE h, std::string& error) {
    std::string text;
    char chunk[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, chunk, sizeof chunk, &got, nullptr)) {
            error = error_text();
            return std::nullopt;
        }
        if (got == 0 || text.size() >= kReadLimit) break;
        text.append(chunk, got);
    }
    return text;
}

// A new file beside target holding bytes, flushed and left open (for the
// lock and the move); its name, or "" with the reason in error.
std::string write_fresh(const std::string& target, const std::string& bytes, HANDLE& out, std::string& error) {
    const std::string folder = directory_of(target);
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%06lX",
                      (GetTickCount() ^ (GetCurrentProcessId() << 8) ^ (attempt * 0x9E37u)) & 0xFFFFFFul);
        const std::string fresh = folder + "\\." + name_of(target) + suffix;
        const HANDLE h = CreateFileA(fresh.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
        if (h == INVALID_HANDLE_VALUE) {
            error = "new file in " + folder + ": " + error_text();
            return {};
        }
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size() || !FlushFileBuffers(h)) {
            error = target + ": " + error_text();
            CloseHandle(h);
            DeleteFileA(fresh.c_str());
            return {};
        }
        out = h;
        return fresh;
    }
    error = "new file in " + folder + ": no free name";
    return {};
}

// The new files a killed simulator left behind while saving this image.
void remove_leftovers(const std::string& target) {
    const std::string folder = directory_of(target);
    const std::string pattern = folder + "\\." + name_of(target) + ".??????";
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
            DeleteFileA((folder + "\\" + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

}  // namespace

std::unique_ptr<ImageFile> ImageFile::open(const std::string& path, Card& card, std::string& error) {
    std::unique_ptr<ImageFile> image(new ImageFile(path, path));
    image->format_ = image_named_raw(path) ? ImageFormat::raw : ImageFormat::text;
    if (!image->lock(error)) return nullptr;
    remove_leftovers(path);
    const std::optional<std::string> bytes = read_all(handle_of(image->lock_fd_), error);
    if (!bytes) return nullptr;
    ImageLoad load = image_load(*bytes, image_named_raw(path));
    if (!load.card) {
        error = load.error;
        return nullptr;
    }
    image->format_ = load.raw ? ImageFormat::raw : ImageFormat::text;
    card = *load.card;
    return image;
}

bool ImageFile::lock(std::string& error) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const HANDLE h = open_regular(target_, GENERIC_READ, OPEN_EXISTING, error);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
            if (!create_default(error)) return false;
            continue;
        }
        if (h == INVALID_HANDLE_VALUE) return false;
        if (!lock_handle(h)) {
            error = "already served by another icrw-sim (it holds this file)";
            CloseHandle(h);
            return false;
        }
        lock_fd_ = reinterpret_cast<std::intptr_t>(h);
        return true;
    }
    error = target_ + " keeps changing";
    return false;
}

bool ImageFile::create_default(std::string& error) const {
    const Card card = card_default();
    HANDLE h = INVALID_HANDLE_VALUE;
    const std::string fresh =
        write_fresh(target_, format_ == ImageFormat::raw ? image_raw(card) : image_format(card), h, error);
    if (fresh.empty()) return false;
    CloseHandle(h);
    // Without replacing: another simulator that made it first wins.
    const bool moved = MoveFileExA(fresh.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH) != 0 ||
                       GetLastError() == ERROR_ALREADY_EXISTS;
    if (!moved) error = target_ + ": " + error_text();
    DeleteFileA(fresh.c_str());
    return moved;
}

ImageFile::~ImageFile() {
    if (lock_fd_ != -1) CloseHandle(handle_of(lock_fd_));
}

// Windows replaces no file that is open, the served one included: the
// old image's handle (and its lock) goes just before the move, while the
// new file, already locked, is about to take its name. A move that fails
// leaves the old image, locked again.
bool ImageFile::save(const Card& card, std::string& error) {
    HANDLE h = INVALID_HANDLE_VALUE;
    const std::string fresh =
        write_fresh(target_, format_ == ImageFormat::raw ? image_raw(card) : image_format(card), h, error);
    if (fresh.empty()) return false;
    if (!lock_handle(h)) {
        error = target_ + ": " + error_text();
        CloseHandle(h);
        DeleteFileA(fresh.c_str());
        return false;
    }
    CloseHandle(handle_of(lock_fd_));
    lock_fd_ = -1;
    if (!MoveFileExA(fresh.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = target_ + ": " + error_text();
        CloseHandle(h);
        DeleteFileA(fresh.c_str());
        std::string ignored;
        lock(ignored);
        return false;
    }
    lock_fd_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

int open_log_file(const std::string& path, std::string& error) {
    const HANDLE h = open_regular(path, GENERIC_WRITE, OPEN_ALWAYS, error);
    if (h == INVALID_HANDLE_VALUE) return -1;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h)) {
        error = "cannot be emptied";
        CloseHandle(h);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        error = "cannot be set up";
        CloseHandle(h);
    }
    return fd;
}

std::FILE* log_file_open(const std::string& path, std::string& error) {
    const int fd = open_log_file(path, error);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        error = "cannot be set up";
        _close(fd);
    }
    return file;
}

}  // namespace sim
