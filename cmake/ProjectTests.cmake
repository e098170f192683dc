include(GoogleTest)

# add_test_executable(<name> LIBS <libs...>)
# Creates one GoogleTest executable for a tree; sources are added by the
# tree's folders with target_sources(<name> PRIVATE ...).
function(add_test_executable name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
