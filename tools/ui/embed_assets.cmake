# Writes OUTPUT, a C++ source holding every file of PAGE_DIR as a byte
# array, for ui/assets.h. Run at build time by tools/ui/CMakeLists.txt whenever
# a page file changes.
file(GLOB files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT files)
set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_png "image/png")
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  get_filename_component(ext ${name} LAST_EXT)
  string(SUBSTRING ${ext} 1 -1 ext)
  set(type "${types_${ext}}")
  if(type STREQUAL "")
    set(type "application/octet-stream")
  endif()
  file(READ ${PAGE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconst unsigned char kAsset${index}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from tools/ui/page/ by embed_assets.cmake; do not edit.
#include \"ui/assets.h\"

#include <cstring>

namespace icrw::ui {

namespace {

${arrays}}  // namespace

const Asset kAssets[] = {
${table}};
const std::size_t kAssetCount = ${index};

const Asset* asset_find(const char* path) {
    for (std::size_t i = 0; i < kAssetCount; ++i)
        if (std::strcmp(kAssets[i].path, path) == 0) return &kAssets[i];
    return nullptr;
}

}  // namespace icrw::ui
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
