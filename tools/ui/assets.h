// The page and its files, built into the program from tools/ui/page/ by
// embed_assets.cmake, so the workbench needs no files and no network.
#pragma once

#include <cstddef>

namespace icrw::ui {

struct Asset {
    const char* path;           // "/app.js"
    const char* content_type;   // "text/javascript; charset=utf-8"
    const unsigned char* data;
    std::size_t size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

const Asset* asset_find(const char* path);

}  // namespace icrw::ui
