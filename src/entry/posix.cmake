# libicrw.so: the POSIX form of the shared library.
#
# Included by the top-level CMakeLists.txt when building for POSIX. A version
# script made from src/entry/icrw.def (the functions of icrw.h and the
# icrw_ extensions of icrw_ext.h) exports exactly those names; everything else, the C++
# runtime's template instances of a debug build included, stays local.

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/entry/icrw.def ICRW_DEF_LINES REGEX "^[ \t]+[A-Za-z_]")
set(ICRW_EXPORTED_NAMES "")
foreach(line IN LISTS ICRW_DEF_LINES)
  string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*" name "${line}")
  string(APPEND ICRW_EXPORTED_NAMES "    ${name};\n")
endforeach()
set(ICRW_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/icrw.map)
file(CONFIGURE OUTPUT ${ICRW_VERSION_SCRIPT} CONTENT "{\n  global:\n${ICRW_EXPORTED_NAMES}    icrw_*;\n  local: *;\n};\n")
set_property(TARGET icrw APPEND PROPERTY LINK_DEPENDS ${ICRW_VERSION_SCRIPT})
target_link_options(icrw PRIVATE -Wl,--version-script=${ICRW_VERSION_SCRIPT})
