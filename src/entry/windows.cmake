# icrw.dll: the Windows form of the shared library, and what a Windows
# build needs beside it.
#
# Included by the top-level CMakeLists.txt when building for Windows. The
# DLL exports exactly the names of src/entry/icrw.def at their ordinals,
# undecorated, and links libgcc, libstdc++ and winpthread statically so that
# it imports only Windows system DLLs. A name of the .def that the library
# does not define fails the link.
#
# On i686 each stdcall function is the symbol _name@N. The DLL is linked
# with icrw-import.def, which cmake/import_def.py makes from icrw.def and
# the headers' argument lists (name@N at the same ordinals): --kill-at
# exports each as plain name, and the import libraries map _name@N, the
# symbol a caller compiled with the headers asks for, to that export. On
# x86_64 the names are plain throughout.
#
# A load and unload of the DLL must leave nothing behind. The DLL links the
# win32 thread model's runtime (Debian: g++-mingw-w64-i686-win32,
# g++-mingw-w64-x86-64-win32), which has no thread layer of its own: the
# posix model's, winpthreads, takes TLS slots that an unload never gives
# back (the 32-bit DLL so built fails its 1086th load). The build stops
# when that runtime is missing, and
# tests/windows/check_dll_tables.py finds no winpthreads code in the DLL.
# src/entry/runtime_win32.cpp defines what the posix model's headers still
# call (nanosleep) and what the runtime leaves behind at unload.
#
# Beside icrw.dll the build makes, in the build folder:
#   icrw.dll.debug    the debug information, which the DLL names through a
#                     debug link; the DLL itself is stripped
#   libicrw.dll.a     MinGW's import library, made with dlltool from
#                     icrw-import.def
#   icrw.lib          the import library in the form MSVC's linker reads,
#                     made with llvm-dlltool from icrw-import.def
#   icrw-version.txt  the project version, for the release bundles

set(ICRW_DEF ${CMAKE_CURRENT_SOURCE_DIR}/src/entry/icrw.def)
set(ICRW_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/include/icrw/icrw.h ${CMAKE_CURRENT_SOURCE_DIR}/include/icrw/icrw_ext.h)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  set(ICRW_ARCH i686)
  set(ICRW_ARCH_TEXT "32-bit")
  set(ICRW_DLLTOOL_MACHINE i386)
  set(ICRW_DLLTOOL_FLAGS -k)
else()
  set(ICRW_ARCH x86_64)
  set(ICRW_ARCH_TEXT "64-bit")
  set(ICRW_DLLTOOL_MACHINE i386:x86-64)
  set(ICRW_DLLTOOL_FLAGS)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/icrw-version.txt "${PROJECT_VERSION}\n")

# The export table with decorated names, remade when icrw.def or a header
# changes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ICRW_IMPORT_DEF ${CMAKE_BINARY_DIR}/icrw-import.def)
set(ICRW_HEADER_ARGS)
foreach(header IN LISTS ICRW_HEADERS)
  list(APPEND ICRW_HEADER_ARGS --header ${header})
endforeach()
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/import_def.py --def ${ICRW_DEF}
          ${ICRW_HEADER_ARGS} --arch ${ICRW_ARCH} --out ${ICRW_IMPORT_DEF}
  RESULT_VARIABLE ICRW_IMPORT_DEF_RESULT)
if(NOT ICRW_IMPORT_DEF_RESULT EQUAL 0)
  message(FATAL_ERROR "cmake/import_def.py could not make ${ICRW_IMPORT_DEF}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ICRW_DEF} ${ICRW_HEADERS} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/import_def.py)

set_target_properties(icrw PROPERTIES
  PREFIX ""
  OUTPUT_NAME icrw
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  # The linker's own import library lacks the decorated names (--kill-at
  # strips them there too); libicrw.dll.a is made below instead.
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker-import
  LINK_DEPENDS ${ICRW_IMPORT_DEF})
target_link_options(icrw PRIVATE
  ${ICRW_IMPORT_DEF} -Wl,--kill-at -static -static-libgcc -static-libstdc++)

# The win32 thread model's runtime: its libstdc++, libgcc and libgcc_eh
# come first on the DLL's library path.
if(ICRW_ARCH STREQUAL "i686")
  set(ICRW_WIN32_MODEL_PACKAGE g++-mingw-w64-i686-win32)
else()
  set(ICRW_WIN32_MODEL_PACKAGE g++-mingw-w64-x86-64-win32)
endif()
find_program(ICRW_WIN32_MODEL_CXX ${ICRW_MINGW_PREFIX}-g++-win32)
if(ICRW_WIN32_MODEL_CXX)
  execute_process(COMMAND ${ICRW_WIN32_MODEL_CXX} -print-file-name=libstdc++.a
    OUTPUT_VARIABLE ICRW_WIN32_MODEL_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(ICRW_WIN32_MODEL_RUNTIME "${ICRW_WIN32_MODEL_LIBSTDCXX}" DIRECTORY)
endif()
if(NOT ICRW_WIN32_MODEL_CXX OR NOT EXISTS "${ICRW_WIN32_MODEL_RUNTIME}/libgcc_eh.a")
  message(FATAL_ERROR "icrw.dll needs the win32 thread model's runtime of ${ICRW_MINGW_PREFIX} "
    "(${ICRW_MINGW_PREFIX}-g++-win32 and its libgcc_eh.a; Debian: ${ICRW_WIN32_MODEL_PACKAGE}): "
    "with the posix model's a process that loads and unloads the DLL runs out of TLS slots")
endif()
target_link_options(icrw PRIVATE -L${ICRW_WIN32_MODEL_RUNTIME})
target_sources(icrw PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/entry/runtime_win32.cpp)

# The version resource, from the one project version, and the copyright
# line of LICENSE.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ICRW_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT ICRW_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no Copyright line for the DLL's version resource")
endif()
enable_language(RC)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/entry/icrw.rc.in ${CMAKE_CURRENT_BINARY_DIR}/icrw.rc @ONLY)
target_sources(icrw PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/icrw.rc)

# Debug information kept in icrw.dll.debug, the DLL stripped and linked to
# it by name (and checksum), so that a debugger beside both finds it.
add_custom_command(TARGET icrw POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:icrw> $<TARGET_FILE:icrw>.debug
  COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:icrw>
  COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:icrw>
          ${CMAKE_OBJCOPY} --add-gnu-debuglink=icrw.dll.debug $<TARGET_FILE_NAME:icrw>
  VERBATIM)

# icrw.lib for MSVC's linker: llvm-dlltool writes the short import members
# that MSVC's own tools write; -k gives each decorated name of the 32-bit
# build the name type "undecorate", which imports name for _name@N.
find_program(ICRW_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/icrw.lib
  COMMAND ${ICRW_LLVM_DLLTOOL} -m ${ICRW_DLLTOOL_MACHINE} ${ICRW_DLLTOOL_FLAGS} -D icrw.dll
          -d ${ICRW_IMPORT_DEF} -l ${CMAKE_BINARY_DIR}/icrw.lib
  DEPENDS ${ICRW_IMPORT_DEF}
  VERBATIM)
add_custom_target(icrw_msvc_import_library ALL DEPENDS ${CMAKE_BINARY_DIR}/icrw.lib)

# libicrw.dll.a for MinGW: dlltool -k in the same way. Programs of this
# build that call the DLL link it through icrw::import, as a user's would.
find_program(ICRW_DLLTOOL ${ICRW_MINGW_PREFIX}-dlltool REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/libicrw.dll.a
  COMMAND ${ICRW_DLLTOOL} -k -D icrw.dll -d ${ICRW_IMPORT_DEF} -l ${CMAKE_BINARY_DIR}/libicrw.dll.a
  DEPENDS ${ICRW_IMPORT_DEF}
  VERBATIM)
add_custom_target(icrw_mingw_import_library ALL DEPENDS ${CMAKE_BINARY_DIR}/libicrw.dll.a)
add_library(icrw_import INTERFACE)
add_dependencies(icrw_import icrw_mingw_import_library icrw)
target_include_directories(icrw_import INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(icrw_import INTERFACE ${CMAKE_BINARY_DIR}/libicrw.dll.a)
add_library(icrw::import ALIAS icrw_import)

# Programs that link the static library (the unit tests) call it directly,
# not through DLL imports.
target_compile_definitions(icrw_static INTERFACE ICRW_STATIC)

# Every test program is linked the same way, so that it runs under Wine
# with nothing but the Windows system DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
