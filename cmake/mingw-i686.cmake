# Cross-compilation to 32-bit Windows with MinGW-w64 (i686): icrw.dll in
# its stdcall form. What both Windows builds share is in mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ICRW_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
