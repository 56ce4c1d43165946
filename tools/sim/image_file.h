// The card image file behind --card: loaded at start, saved after every
// change so that a restart finds the card as the host left it.
#pragma once

#include <string>

#include "sim/card.h"

namespace sim {

enum class ImageLoad { loaded, created, failed };

// Loads path into card; a missing file is created with the default card.
ImageLoad image_load(const std::string& path, Card& card, std::string& error);

// Writes a new file next to path, flushes it to the disk and renames it over
// path: a crash during the save leaves the old image whole.
bool image_save(const std::string& path, const Card& card, std::string& error);

}  // namespace sim
