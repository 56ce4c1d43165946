# icrw.dll: the Windows form of the shared library.
#
# Included by the top-level CMakeLists.txt when building for Windows. The
# DLL exports exactly the names of src/entry/icrw.def at their ordinals,
# undecorated, and links libgcc, libstdc++ and winpthread statically so that
# it imports only Windows system DLLs. A name of the .def that the library
# does not define fails the link.
#
# On i686 each stdcall function is the symbol _name@N: --enable-stdcall-fixup
# lets the .def's plain name match it, and --kill-at exports it as name.

set(ICRW_DEF ${CMAKE_CURRENT_SOURCE_DIR}/src/entry/icrw.def)

set_target_properties(icrw PROPERTIES
  PREFIX ""
  OUTPUT_NAME icrw
  IMPORT_PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${ICRW_DEF})
target_link_options(icrw PRIVATE
  ${ICRW_DEF} -Wl,--enable-stdcall-fixup -Wl,--kill-at -static -static-libgcc -static-libstdc++)

# Programs that link the static library (the unit tests) call it directly,
# not through DLL imports.
target_compile_definitions(icrw_static INTERFACE ICRW_STATIC)

# Every test program is linked the same way, so that it runs under Wine
# with nothing but the Windows system DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
