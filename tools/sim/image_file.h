// The card image files behind --card: loaded at start, saved after every
// change so that a restart finds the card as the host left it.
//
// An image is the text form (card.h) or the raw 1024 bytes the field's
// tools exchange: a file of exactly that size, or one named .bin, .mfd or
// .dump, is raw; every other file, and a new one, is text. A served image
// is locked (a second simulator on it is refused), a symlinked image is
// written through to its target, and every save goes to a new file of a
// unique name in the image's folder, made 0600, flushed to the disk and
// renamed over the image: a crash in the middle leaves the old image whole.
#pragma once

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
    bool save(const Card& card, std::string& error) const;

    const std::string& path() const { return path_; }
    ImageFormat format() const { return format_; }

private:
    ImageFile(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}
    bool lock(std::string& error);

    std::string path_;    // as given
    std::string target_;  // the file written: a symlink's target, else path_
    ImageFormat format_ = ImageFormat::text;
    int lock_fd_ = -1;
    std::string lock_path_;  // "" when the image itself holds the lock
};

}  // namespace sim
