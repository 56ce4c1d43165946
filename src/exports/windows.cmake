# icrw.dll: the Windows form of the shared library.
#
# Included by the top-level CMakeLists.txt when building for Windows. The
# DLL exports exactly the names of src/exports/icrw.def at their ordinals,
# undecorated (--kill-at strips the @N that stdcall names carry), and links
# libgcc, libstdc++ and winpthread statically so that it imports only
# Windows system DLLs.
#
# The .def given to the linker is made from icrw.def at build time and
# keeps only the functions the library defines so far: the DLL builds while
# parts of the catalogue are still missing, and the export table test
# (tests/windows) stays strict about all 68.

set(ICRW_DEF_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/exports/icrw.def)
set(ICRW_DEF_LINKED ${CMAKE_CURRENT_BINARY_DIR}/icrw_linked.def)

add_custom_command(
  OUTPUT ${ICRW_DEF_LINKED}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DARCHIVE=$<TARGET_FILE:icrw_static>
          -DDEF_SOURCE=${ICRW_DEF_SOURCE} -DDEF_OUTPUT=${ICRW_DEF_LINKED}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/exports/linked_def.cmake
  DEPENDS icrw_static ${ICRW_DEF_SOURCE} ${CMAKE_CURRENT_SOURCE_DIR}/src/exports/linked_def.cmake
  COMMENT "Export table of icrw.dll from the functions defined so far"
  VERBATIM)
add_custom_target(icrw_linked_def DEPENDS ${ICRW_DEF_LINKED})
add_dependencies(icrw icrw_linked_def)

set_target_properties(icrw PROPERTIES
  PREFIX ""
  OUTPUT_NAME icrw
  IMPORT_PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${ICRW_DEF_LINKED})
target_link_options(icrw PRIVATE
  ${ICRW_DEF_LINKED} -Wl,--kill-at -static -static-libgcc -static-libstdc++)

# Programs that link the static library (the unit tests) call it directly,
# not through DLL imports.
target_compile_definitions(icrw_static INTERFACE ICRW_STATIC)

# Every test program is linked the same way, so that it runs under Wine
# with nothing but the Windows system DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
