// The card image files behind --card: loaded at start, saved after every
// change so that a restart finds the card as the host left it.
//
// An image is the text form (card.h) or the raw 1024 bytes the field's
// tools exchange: a file of exactly that size, or one named .bin, .mfd or
// .dump, is raw; every other file, and a new one, is text. Only a regular
// file is served: a FIFO or a device is refused without being waited on.
// A served image is locked by its device and inode (a second simulator on
// it is refused, under any of its names), a symlinked image is written
// through to its target, and every save goes to a new file of a unique
// name in the image's folder, made 0600, flushed to the disk and renamed
// over the image: a crash in the middle leaves the old image whole, and
// the new file it leaves is removed when the image is next served.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/card.h"

namespace sim {

enum class ImageFormat { text, raw };

class ImageFile {
public:
    // Locks and loads path into card; a missing file is created with the
    // default card. nullptr with a message in error when it cannot be
    // served: locked by another simulator, malformed, unreadable.
    static std::unique_ptr<ImageFile> open(const std::string& path, Card& card, std::string& error);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Saves card in the image's format; false with a reason when the new
    // file could not be written, flushed or renamed (the image is then as
    // before).
    bool save(const Card& card, std::string& error);

    const std::string& path() const { return path_; }
    ImageFormat format() const { return format_; }

private:
    ImageFile(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}
    bool lock(std::string& error);
    bool create_default(std::string& error) const;

    std::string path_;    // as given
    std::string target_;  // the file written: a symlink's target, else path_
    ImageFormat format_ = ImageFormat::text;
    // The served file, opened and locked: a descriptor, or a HANDLE on
    // Windows; -1 for none.
    std::intptr_t lock_fd_ = -1;
};

// The frame log: a regular file (created 0600; an existing one is made
// owner-only and emptied), never a link, a FIFO, a device or a file with
// a second hard link, since it shows card data. Its descriptor, or -1
// with the reason in error.
int open_log_file(const std::string& path, std::string& error);
// The same, as a stream to write the log's lines to; nullptr with the
// reason in error.
std::FILE* log_file_open(const std::string& path, std::string& error);

}  // namespace sim
