# Cross-compilation to 64-bit Windows with MinGW-w64 (x86_64): icrw.dll for
# 64-bit processes, with the same names and ordinals as the 32-bit one.
# What both Windows builds share is in mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ICRW_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
