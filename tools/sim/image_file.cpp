// Loading, locking and atomically saving the card image (see image_file.h).
#include "sim/image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Far more than any image; a larger file is refused by the parser.
constexpr std::size_t kReadLimit = 64 * 1024 + 1;
constexpr const char* kRawExtensions[] = {".bin", ".mfd", ".dump"};
constexpr int kLockAttempts = 16;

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

bool named_raw(const std::string& path) {
    for (const char* ext : kRawExtensions) {
        const std::size_t n = std::strlen(ext);
        if (path.size() > n && path.compare(path.size() - n, n, ext) == 0) return true;
    }
    return false;
}

// The whole file, or nullopt with errno set (ENOENT for a missing one).
std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return std::nullopt;
        }
        if (r == 0 || text.size() >= kReadLimit) break;
        text.append(chunk, static_cast<std::size_t>(r));
    }
    close(fd);
    return text;
}

bool same_file(int fd, const std::string& path) {
    struct stat opened {}, named {};
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

std::unique_ptr<ImageFile> ImageFile::open(const std::string& path, Card& card, std::string& error) {
    // A symlinked image stays a link: the saves replace its target.
    std::string target = path;
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) == nullptr) {
            error = "a symbolic link to nothing usable: " + errno_text();
            return nullptr;
        }
        target = resolved;
    }
    std::unique_ptr<ImageFile> image(new ImageFile(path, target));
    if (!image->lock(error)) return nullptr;
    const std::optional<std::string> bytes = read_file(target);
    if (!bytes && errno == ENOENT) {
        card = card_default();
        image->format_ = named_raw(target) ? ImageFormat::raw : ImageFormat::text;
        return image->save(card, error) ? std::move(image) : nullptr;
    }
    if (!bytes) {
        error = errno_text();
        return nullptr;
    }
    if (bytes->size() == kRawImageSize || named_raw(target)) {
        const std::optional<Card> raw = image_raw_parse(*bytes);
        if (!raw) {
            error = "a raw image must be " + std::to_string(kRawImageSize) + " bytes, not " +
                    std::to_string(bytes->size());
            return nullptr;
        }
        image->format_ = ImageFormat::raw;
        card = *raw;
        return image;
    }
    const ImageParse parsed = image_parse(*bytes);
    if (!parsed.card) {
        error = parsed.error;
        return nullptr;
    }
    card = *parsed.card;
    return image;
}

// The lock is IMAGE.lock beside the file written, kept locked while the
// image is served: the image itself cannot carry it, since every save puts
// a new file in its place. After locking, the name must still lead to the
// locked file; an owner that has just ended may have removed it. In a
// folder where no lock file can be made no save could succeed either, so
// the image itself is locked there.
bool ImageFile::lock(std::string& error) {
    const std::string lock_path = target_ + ".lock";
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool own_file = fd >= 0;
        if (!own_file && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && !own_file && errno == ENOENT) {
            error = "cannot create " + lock_path + " or the image: " + errno_text();
            return false;
        }
        if (fd < 0) {
            error = (own_file ? lock_path : target_) + ": " + errno_text();
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            error = busy ? "already served by another icrw-sim (it holds " + (own_file ? lock_path : target_) + ")"
                         : "lock: " + errno_text();
            close(fd);
            return false;
        }
        if (!own_file || same_file(fd, lock_path)) {
            lock_fd_ = fd;
            lock_path_ = own_file ? lock_path : "";
            return true;
        }
        close(fd);
    }
    error = lock_path + " keeps changing";
    return false;
}

ImageFile::~ImageFile() {
    if (lock_fd_ < 0) return;
    // Removed while still locked: a simulator waiting on the old file finds
    // the name gone and makes a new one.
    if (!lock_path_.empty()) unlink(lock_path_.c_str());
    close(lock_fd_);
}

bool ImageFile::save(const Card& card, std::string& error) const {
    const std::string folder = directory_of(target_);
    std::string fresh = folder + "/." + name_of(target_) + ".XXXXXX";
    // mkostemp: O_EXCL and mode 0600, so no planted file or link is
    // followed and no other simulator's file is shared.
    const int fd = mkostemp(fresh.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "new file in " + folder + ": " + errno_text();
        return false;
    }
    const std::string bytes = format_ == ImageFormat::raw ? image_raw(card) : image_format(card);
    const bool written = write_all(fd, bytes) && fsync(fd) == 0;
    const int saved = errno;
    if (close(fd) != 0 || !written || rename(fresh.c_str(), target_.c_str()) != 0) {
        error = target_ + ": " + std::strerror(written ? errno : saved);
        unlink(fresh.c_str());
        return false;
    }
    // The rename itself lasts only once the directory is on the disk too.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace sim
