// Loading, locking and atomically saving the card image (see image_file.h).
#include "sim/image_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <cstring>

namespace sim {

namespace {

// Far more than any image; a larger file is refused by the parser.
constexpr std::size_t kReadLimit = 64 * 1024 + 1;
constexpr int kLockAttempts = 16;
constexpr const char* kFreshSuffix = ".XXXXXX";

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens path with `flags` (O_NOFOLLOW and O_NONBLOCK added) only when it
// is a regular file: a FIFO, a device or a socket would block or answer
// forever, and a link is never followed. -1 with a reason in error; errno
// stays ENOENT for a missing file.
int open_regular(const std::string& path, int flags, std::string& error) {
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        error = S_ISLNK(named.st_mode) ? "a symbolic link, refused" : "not a regular file, refused";
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == ELOOP ? "a symbolic link, refused"
                : errno == ENXIO ? "not a regular file, refused"
                                 : errno_text();
        return -1;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        error = "not a regular file, refused";
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// What is left of an open file, or nullopt with the reason in error.
std::optional<std::string> read_rest(int fd, std::string& error) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = errno_text();
            return std::nullopt;
        }
        if (r == 0 || text.size() >= kReadLimit) break;
        text.append(chunk, static_cast<std::size_t>(r));
    }
    return text;
}

// A new file of a unique name beside `target` holding `bytes`, flushed;
// its name, or "" with the reason in error. mkostemp: O_EXCL and mode
// 0600, so no planted file or link is followed.
std::string write_fresh(const std::string& target, const std::string& bytes, int& fd_out, std::string& error) {
    const std::string folder = directory_of(target);
    std::string fresh = folder + "/." + name_of(target) + kFreshSuffix;
    const int fd = mkostemp(fresh.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "new file in " + folder + ": " + errno_text();
        return {};
    }
    if (!write_all(fd, bytes) || fsync(fd) != 0) {
        error = target + ": " + errno_text();
        close(fd);
        unlink(fresh.c_str());
        return {};
    }
    fd_out = fd;
    return fresh;
}

// The files a killed simulator left behind while saving this image:
// .NAME.XXXXXX beside it. Only the image's lock holder saves, so once the
// lock is taken every such file is a leftover.
void remove_leftovers(const std::string& target) {
    const std::string folder = directory_of(target);
    const std::string prefix = "." + name_of(target) + ".";
    const std::size_t random_size = std::strlen(kFreshSuffix) - 1;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + random_size || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(path.c_str());
    }
    closedir(dir);
}

bool same_file(int fd, const std::string& path) {
    struct stat opened {}, named {};
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The file a symlinked image stands for (which need not exist yet): the
// saves replace it, and the link stays a link.
std::optional<std::string> link_target(const std::string& path) {
    constexpr int kMaxLinks = 16;
    std::string at = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        char next[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), next, sizeof next - 1);
        if (n < 0) return at;
        const std::string link(next, static_cast<std::size_t>(n));
        at = link.front() == '/' ? link : directory_of(at) + "/" + link;
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<ImageFile> ImageFile::open(const std::string& path, Card& card, std::string& error) {
    const std::optional<std::string> target = link_target(path);
    if (!target) {
        error = "a chain of symbolic links that does not end";
        return nullptr;
    }
    std::unique_ptr<ImageFile> image(new ImageFile(path, *target));
    image->format_ = image_named_raw(*target) ? ImageFormat::raw : ImageFormat::text;
    if (!image->lock(error)) return nullptr;
    remove_leftovers(*target);
    const std::optional<std::string> bytes = read_rest(static_cast<int>(image->lock_fd_), error);
    if (!bytes) return nullptr;
    ImageLoad load = image_load(*bytes, image_named_raw(*target));
    if (!load.card) {
        error = load.error;
        return nullptr;
    }
    image->format_ = load.raw ? ImageFormat::raw : ImageFormat::text;
    card = *load.card;
    return image;
}

// The lock is a flock on the served file itself, so it belongs to the
// file's device and inode: every name of the file, a hard link as much as
// a symlink, meets it. Each save locks its new file before renaming it
// over the image, and lets go of the old one after. After locking, the
// name must still lead to the locked file (a save may have replaced it in
// between). A missing image is made whole beside it and linked in under
// its name, which fails when another simulator made it first.
bool ImageFile::lock(std::string& error) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = open_regular(target_, O_RDONLY, error);
        if (fd < 0 && errno == ENOENT) {
            if (!create_default(error)) return false;
            continue;
        }
        if (fd < 0) return false;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            error = busy ? "already served by another icrw-sim (it holds this file, under this or another name)"
                         : "lock: " + errno_text();
            close(fd);
            return false;
        }
        if (same_file(fd, target_)) {
            lock_fd_ = fd;
            return true;
        }
        close(fd);
    }
    error = target_ + " keeps changing";
    return false;
}

bool ImageFile::create_default(std::string& error) const {
    const Card card = card_default();
    int fd = -1;
    const std::string fresh =
        write_fresh(target_, format_ == ImageFormat::raw ? image_raw(card) : image_format(card), fd, error);
    if (fresh.empty()) return false;
    close(fd);
    const bool linked = link(fresh.c_str(), target_.c_str()) == 0 || errno == EEXIST;
    if (!linked) error = target_ + ": " + errno_text();
    unlink(fresh.c_str());
    return linked;
}

ImageFile::~ImageFile() {
    if (lock_fd_ >= 0) close(static_cast<int>(lock_fd_));
}

bool ImageFile::save(const Card& card, std::string& error) {
    int fd = -1;
    const std::string fresh =
        write_fresh(target_, format_ == ImageFormat::raw ? image_raw(card) : image_format(card), fd, error);
    if (fresh.empty()) return false;
    // Locked before it takes the image's name: no other simulator can
    // open the image's new file and find it free.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(fresh.c_str(), target_.c_str()) != 0) {
        error = target_ + ": " + errno_text();
        close(fd);
        unlink(fresh.c_str());
        return false;
    }
    close(static_cast<int>(lock_fd_));
    lock_fd_ = fd;
    // The rename itself lasts only once the directory is on the disk too.
    const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

int open_log_file(const std::string& path, std::string& error) {
    const int fd = open_regular(path, O_WRONLY | O_CREAT, error);
    if (fd < 0) return -1;
    struct stat st {};
    const char* refused = fstat(fd, &st) != 0     ? "cannot be examined"
                          : st.st_nlink > 1      ? "has more than one hard link, refused"
                          : fchmod(fd, 0600) != 0 ? "cannot be made owner-only"
                          : ftruncate(fd, 0) != 0 ? "cannot be emptied"
                                                  : nullptr;
    const int flags = refused == nullptr ? fcntl(fd, F_GETFL) : -1;
    if (refused == nullptr && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) refused = "cannot be set up";
    if (refused != nullptr) {
        error = refused;
        close(fd);
        return -1;
    }
    return fd;
}

std::FILE* log_file_open(const std::string& path, std::string& error) {
    const int fd = open_log_file(path, error);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        error = errno_text();
        close(fd);
    }
    return file;
}

}  // namespace sim
