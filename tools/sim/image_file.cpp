// Loading and atomically saving the card image (see image_file.h).
#include "sim/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Far more than any image; a larger file is refused by the parser.
constexpr std::size_t kReadLimit = 64 * 1024 + 1;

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

}  // namespace

ImageLoad image_load(const std::string& path, Card& card, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        card = card_default();
        return image_save(path, card, error) ? ImageLoad::created : ImageLoad::failed;
    }
    if (fd < 0) {
        error = errno_text();
        return ImageLoad::failed;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = errno_text();
            close(fd);
            return ImageLoad::failed;
        }
        if (r == 0 || text.size() >= kReadLimit) break;
        text.append(chunk, static_cast<std::size_t>(r));
    }
    close(fd);
    const ImageParse parsed = image_parse(text);
    if (!parsed.card) {
        error = parsed.error;
        return ImageLoad::failed;
    }
    card = *parsed.card;
    return ImageLoad::loaded;
}

bool image_save(const std::string& path, const Card& card, std::string& error) {
    const std::string fresh = path + ".new";
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = fresh + ": " + errno_text();
        return false;
    }
    const bool written = write_all(fd, image_format(card)) && fsync(fd) == 0;
    if (close(fd) != 0 || !written || rename(fresh.c_str(), path.c_str()) != 0) {
        error = path + ": " + errno_text();
        unlink(fresh.c_str());
        return false;
    }
    // The rename itself lasts only once the directory is on the disk too.
    const int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace sim
