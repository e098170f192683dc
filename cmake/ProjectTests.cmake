include(GoogleTest)

# r7_test_optimisation(<target>): the optimised builds compile a test
# program's own sources at -O1. The code under test sits in the libraries and
# keeps the build type's level; the tests' bodies (long functions of
# assertions, GoogleTest's macros) took twice the compiler time at -O3, and
# what the tests time or measure is the libraries' code, not their own.
function(r7_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
endfunction()

# add_test_executable(<name> LIBS <libs...>)
# Creates one GoogleTest executable for a tree; sources are added by the
# tree's folders with target_sources(<name> PRIVATE ...).
function(add_test_executable name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  r7_test_optimisation(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
