# Every test of the project is registered through these two functions, so
# that test names have one style: GROUP.NAME, lower-case words joined by
# underscores (more dot-separated parts may follow), e.g. host.dlopen or
# memcheck.fit.e.constrained; a GoogleTest program's tests are its own
# Suite.Case names under its group, e.g. unit.RejectedInput.OtherEntryPoints.
#   exlatent_add_test(GROUP.NAME COMMAND ... [PROPERTIES key value ...])
#   exlatent_add_gtests(TARGET GROUP [PROPERTIES key value ...])

function(exlatent_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 test "" "" "COMMAND;PROPERTIES")
  if(NOT name MATCHES "^[a-z][a-z0-9_]*(\\.[a-z0-9_]+)+$")
    message(FATAL_ERROR "test name '${name}': use GROUP.NAME in lower case with underscores")
  endif()
  if(NOT test_COMMAND)
    message(FATAL_ERROR "test '${name}' has no COMMAND")
  endif()
  add_test(NAME ${name} COMMAND ${test_COMMAND})
  if(test_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${test_PROPERTIES})
  endif()
endfunction()

function(exlatent_add_gtests target group)
  cmake_parse_arguments(PARSE_ARGV 2 gtests "" "" "PROPERTIES")
  if(NOT group MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "test group '${group}': use lower case with underscores")
  endif()
  include(GoogleTest)
  if(gtests_PROPERTIES)
    gtest_discover_tests(${target} TEST_PREFIX "${group}." DISCOVERY_TIMEOUT 60
      PROPERTIES ${gtests_PROPERTIES})
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${group}." DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
