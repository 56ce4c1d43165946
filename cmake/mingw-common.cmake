# What the MinGW-w64 toolchain files share: the compilers of one target
# prefix (ICRW_MINGW_PREFIX, set by the including file), its binary tools,
# its root for finding libraries, and Wine as the emulator of the tests.
#
# The -posix variants of the compilers use the posix thread model, whose
# libstdc++ has std::mutex and std::thread (GoogleTest needs them). The test
# programs link libgcc, libstdc++ and winpthread statically; the DLL links
# the win32 thread model's libgcc and libstdc++ statically instead (see
# src/entry/windows.cmake). Both import only Windows system DLLs.
#
# Test programs run under Wine when it is installed: CMake prefixes every
# test command of an executable target with the emulator below. Debian's
# wine starts 32-bit and 64-bit programs alike.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ICRW_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ICRW_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ICRW_MINGW_PREFIX}-windres)
find_program(CMAKE_OBJDUMP ${ICRW_MINGW_PREFIX}-objdump)
find_program(CMAKE_OBJCOPY ${ICRW_MINGW_PREFIX}-objcopy)
find_program(CMAKE_STRIP ${ICRW_MINGW_PREFIX}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${ICRW_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ICRW_WINE wine)
if(ICRW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ICRW_WINE})
endif()
