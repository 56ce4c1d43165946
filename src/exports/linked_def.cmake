# Writes the .def that icrw.dll is linked with: the names of icrw.def, at
# their ordinals, that the static library defines, each under its stdcall
# symbol (name@N) so that the linker matches it exactly; --kill-at then
# exports it as name.
#   cmake -DNM=nm -DARCHIVE=libicrw_static.a -DDEF_SOURCE=icrw.def
#         -DDEF_OUTPUT=linked.def -P linked_def.cmake

execute_process(COMMAND ${NM} --defined-only -g ${ARCHIVE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ARCHIVE}")
endif()

file(STRINGS ${DEF_SOURCE} def_lines)
set(out "")
set(kept 0)
foreach(line IN LISTS def_lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    set(name ${CMAKE_MATCH_1})
    set(ordinal ${CMAKE_MATCH_2})
    # i686 stdcall symbols carry a leading underscore and the size of the
    # arguments: _open_reader@8.
    if(symbols MATCHES " T _${name}(@[0-9]+)\n")
      string(APPEND out "    ${name}${CMAKE_MATCH_1} @${ordinal}\n")
      math(EXPR kept "${kept} + 1")
    endif()
  else()
    string(APPEND out "${line}\n")
  endif()
endforeach()
file(WRITE ${DEF_OUTPUT}.tmp "${out}")
file(COPY_FILE ${DEF_OUTPUT}.tmp ${DEF_OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${DEF_OUTPUT}.tmp)
message(STATUS "icrw.dll exports ${kept} functions")
