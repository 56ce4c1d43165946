# GoogleTest for every test program of the tree (the library's, the
# simulator's and the tools'), and icrw_test_program(TARGET), which each of
# them calls. Included from the top before the tools and the tests.
if(WIN32)
  # Cross-built for Windows: GoogleTest from the sources that Debian's
  # googletest package installs, built with the same toolchain.
  set(ICRW_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMakeLists.txt defines GTest::gtest and GTest::gtest_main.
  add_subdirectory(${ICRW_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/tests/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# What every GoogleTest program here gets (icrw_test_program):
# - GoogleTest's header and the standard headers most units include,
#   parsed once per program into a precompiled header rather than once per
#   unit. C sources (the scenarios) are left alone.
# - No optimisation for the program's own code: a unit of test bodies,
#   each expanded from GoogleTest's macros, took about twice as long at -O2
#   as at -O0, and the tests are no faster for it. The library they test
#   is built as the preset says.
set(ICRW_TEST_PRECOMPILED <gtest/gtest.h> <chrono> <cstdint> <cstring> <functional> <memory> <string> <thread> <vector>)
function(icrw_test_program target)
  set(headers ${ICRW_TEST_PRECOMPILED})
  # The closing > of each <header> is spelt $<ANGLE-R> inside the
  # generator expression.
  list(TRANSFORM headers REPLACE ">$" "$<ANGLE-R>")
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
  target_compile_options(${target} PRIVATE -O0)
endfunction()
