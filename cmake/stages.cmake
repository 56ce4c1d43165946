# The test stages as CTest tests: icrw_stage() registers one stage, and
# icrw_stage_scripts() registers every scripts/test-*.sh that has no line of
# its own yet, so that a stage script added on another branch still runs
# after the merge (with the label `unlisted` and no cost, until it gets its
# line). A stage runs from the top of the tree through scripts/stage.sh,
# which writes its counts ("PASSED FAILED", from the stage's last result
# line) to ICRW_STAGE_COUNTS/NAME for ./run's closing line.
#
# icrw_stage(NAME [COST SECONDS] [PROCESSORS N] [LABELS LABEL...]
#            [LOCKS RESOURCE...] [SETUP FIXTURE] [NEEDS FIXTURE...]
#            [SERIAL] [COMMAND ARG...])
#   COST        seconds it took last on two CPUs: ctest starts the costly
#               stages first (until it has times of its own)
#   PROCESSORS  CPUs it keeps busy (default 1: it mostly waits)
#   LOCKS       what it holds that no other stage may use at the same time
#   SETUP       it makes the fixture FIXTURE that NEEDS stages wait for
#   SERIAL      it changes the machine (installs packages): nothing beside it
#   COMMAND     what it runs (default: bash scripts/NAME.sh)
#
# ICRW_SOURCE_DIR is the top of the tree; ICRW_STAGE_COUNTS the folder of
# counts. Every stage gets the label `stage`, and a time-out that only a
# hang reaches.

set(ICRW_STAGE_TIMEOUT 1800 CACHE STRING "Seconds after which ctest stops a stage")

function(icrw_stage name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SERIAL" "COST;PROCESSORS;SETUP"
    "LABELS;LOCKS;NEEDS;COMMAND")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "icrw_stage(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_COMMAND)
    set(arg_COMMAND bash scripts/${name}.sh)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${ICRW_SOURCE_DIR}/scripts/stage.sh ${ICRW_STAGE_COUNTS}/${name} ${arg_COMMAND}
    WORKING_DIRECTORY ${ICRW_SOURCE_DIR})
  # One property at a time: a list value must not be split into pairs.
  set_property(TEST ${name} PROPERTY LABELS stage ${arg_LABELS})
  set_property(TEST ${name} PROPERTY TIMEOUT ${ICRW_STAGE_TIMEOUT})
  foreach(pair IN ITEMS COST:COST PROCESSORS:PROCESSORS LOCKS:RESOURCE_LOCK
                        SETUP:FIXTURES_SETUP NEEDS:FIXTURES_REQUIRED)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 argument)
    list(GET pair 1 property)
    if(DEFINED arg_${argument})
      set_property(TEST ${name} PROPERTY ${property} ${arg_${argument}})
    endif()
  endforeach()
  if(arg_SERIAL)
    set_property(TEST ${name} PROPERTY RUN_SERIAL TRUE)
  endif()
  set_property(GLOBAL APPEND PROPERTY ICRW_STAGES ${name})
endfunction()

# Registers, with the defaults, each scripts/test-*.sh that icrw_stage()
# has not registered by its name.
function(icrw_stage_scripts)
  file(GLOB scripts CONFIGURE_DEPENDS ${ICRW_SOURCE_DIR}/scripts/test-*.sh)
  get_property(known GLOBAL PROPERTY ICRW_STAGES)
  foreach(script IN LISTS scripts)
    get_filename_component(name ${script} NAME_WE)
    if(NOT name IN_LIST known)
      message(STATUS "stage ${name}: registered with the defaults (give it a line in tests/stages/CMakeLists.txt)")
      icrw_stage(${name} LABELS unlisted)
    endif()
  endforeach()
endfunction()
