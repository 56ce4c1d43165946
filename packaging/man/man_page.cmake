# Writes the manual page of one of the tools (cmake -P), with help2man,
# from the tool's own help, so that the page says what the program says:
#
#   cmake -DTOOL=path/to/icrw -DOUTPUT=icrw.1 -DSECTIONS=icrw.h2m
#         [-DNAME_LINE=N] -DSOURCE_DIR=. -DHELP2MAN=help2man -DWORK=folder
#         -P man_page.cmake
#
# NAME_LINE is the line of TOOL --help whose text becomes the page's NAME
# entry ("icrw: drive ..." gives "drive ..."). SECTIONS is a help2man
# include file: the sections that --help does not tell.
# A tool whose help lists subcommands ("Subcommands:" then "  name  text")
# gets a COMMANDS section with each subcommand's own help, and theirs in
# turn. A line "@doc-table docs/cli.md Heading" of SECTIONS stands for the
# table under "## Heading" of that page, one entry a row, so that what the
# docs tell the page tells too.
cmake_minimum_required(VERSION 3.22)
foreach(var TOOL OUTPUT SECTIONS SOURCE_DIR HELP2MAN WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED NAME_LINE)
  set(NAME_LINE 0)
endif()

function(tool_help out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " words)
    message(FATAL_ERROR "man_page.cmake: ${TOOL} ${words} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text as roff that shows it as it is: backslashes escaped, and no line
# taken for a request.
function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names listed under "Subcommands:" in a help text.
function(subcommands out text)
  set(names "")
  string(FIND "${text}" "\nSubcommands:\n" at)
  if(at GREATER -1)
    string(SUBSTRING "${text}" ${at} -1 tail)
    string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" found "${tail}")
    foreach(entry IN LISTS found)
      string(STRIP "${entry}" name)
      list(APPEND names ${name})
    endforeach()
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The rows of the first table under "## HEADING" of a Markdown page, as
# roff entries: the first cell in bold, the second its text; the table's
# header row is left out.
function(doc_table out page heading)
  file(READ ${page} text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(body "")
  set(inside FALSE)
  set(rows 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      if(line STREQUAL "## ${heading}")
        set(inside TRUE)
      elseif(inside)
        break()
      endif()
    elseif(inside AND line MATCHES "^\\|[-| ]+\\|$")
      # the line under the header row
    elseif(inside AND line MATCHES "^\\| *([^|]*[^| ]) *\\| *(.*[^ ]) *\\|$")
      math(EXPR rows "${rows} + 1")
      if(rows GREATER 1)
        roff_verbatim(name "${CMAKE_MATCH_1}")
        roff_verbatim(text "${CMAKE_MATCH_2}")
        string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" name "${name}")
        string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
        string(APPEND body ".TP\n${name}\n${text}\n")
      endif()
    endif()
  endforeach()
  if(NOT body)
    message(FATAL_ERROR "man_page.cmake: ${page} has no table under \"## ${heading}\"")
  endif()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

# The sections file with each "@doc-table PAGE HEADING" line replaced by
# that table (PAGE relative to SOURCE_DIR).
function(expand_sections out file)
  file(STRINGS ${file} lines ENCODING UTF-8)
  set(body "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^@doc-table ([^ ]+) (.+)$")
      doc_table(entries ${SOURCE_DIR}/${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
      string(APPEND body "${entries}")
    else()
      string(APPEND body "${line}\n")
    endif()
  endforeach()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

get_filename_component(program ${TOOL} NAME)
function(command_sections out)
  set(body "")
  tool_help(text ${ARGN})
  subcommands(names "${text}")
  foreach(name IN LISTS names)
    tool_help(help ${ARGN} ${name})
    roff_verbatim(help "${help}")
    string(JOIN " " title ${program} ${ARGN} ${name})
    string(APPEND body ".SS \"${title}\"\n.nf\n${help}.fi\n")
    command_sections(deeper ${ARGN} ${name})
    string(APPEND body "${deeper}")
  endforeach()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

tool_help(help)
string(REPLACE "\n" ";" help_lines "${help}")
list(GET help_lines ${NAME_LINE} name_text)
string(REGEX REPLACE "^${program}: " "" name_text "${name_text}")
string(REGEX REPLACE "\\..*$" "" name_text "${name_text}")

expand_sections(include_text ${SECTIONS})
command_sections(commands)
if(commands)
  string(PREPEND include_text "[COMMANDS]\nEach command's options follow the general options:\n${program} [OPTIONS] COMMAND [COMMAND OPTIONS].\n${commands}\n")
endif()
file(MAKE_DIRECTORY ${WORK})
get_filename_component(page ${OUTPUT} NAME)
set(include_file ${WORK}/${page}.h2m)
file(WRITE ${include_file} "${include_text}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${name_text}
                        --include=${include_file} --output=${OUTPUT} ${TOOL}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "man_page.cmake: help2man failed for ${TOOL} (${rc})")
endif()
