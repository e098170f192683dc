# Tests against a private rabbitmq-server node (scripts/test-broker.sh).
#
# One node serves the whole ctest run: the test broker_start starts it (ctest
# fixture setup), broker_stop stops it (fixture cleanup), and every test
# registered with add_broker_tests requires the fixture. Broker tests hold
# one resource lock, so a test that kills or restarts the node never runs
# beside another broker test (ctest -j2 still runs the rest in parallel).
# The tests find the node through R7_TEST_BROKER_DIR (port, user, password
# and the script's path are files there).

set(R7_TEST_BROKER_DIR ${CMAKE_BINARY_DIR}/test-broker)
set(R7_TEST_BROKER_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/test-broker.sh)

if(NOT TARGET r7_broker_fixture_defined)
  add_custom_target(r7_broker_fixture_defined)
  add_test(NAME broker_start
           COMMAND bash -c "\"$1\" stop \"$0\" >/dev/null 2>&1; rm -rf \"$0\"; exec \"$1\" start \"$0\""
                   ${R7_TEST_BROKER_DIR} ${R7_TEST_BROKER_SCRIPT})
  set_tests_properties(broker_start PROPERTIES FIXTURES_SETUP broker LABELS broker TIMEOUT 400)
  add_test(NAME broker_stop COMMAND ${R7_TEST_BROKER_SCRIPT} stop ${R7_TEST_BROKER_DIR})
  set_tests_properties(broker_stop PROPERTIES FIXTURES_CLEANUP broker LABELS broker TIMEOUT 120)
endif()

# add_broker_tests(<gtest target>): registers the target's tests with ctest as
# broker tests.
function(add_broker_tests target)
  r7_test_optimisation(${target})
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      FIXTURES_REQUIRED broker
      RESOURCE_LOCK r7_broker
      LABELS broker
      TIMEOUT 300
      ENVIRONMENT "R7_TEST_BROKER_DIR=${R7_TEST_BROKER_DIR}")
endfunction()
