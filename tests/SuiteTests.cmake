# Run by ctest before the tests (a directory's TEST_INCLUDE_FILES): one entry per test suite of
# the program ${exe}, run as --gtest_filter=Suite.*, so that what a suite's fixture starts once
# (a node-opcua server takes seconds) serves all of its cases.
if(NOT EXISTS "${exe}")
  add_test("${program}_NOT_BUILT" "${exe}")
  return()
endif()
execute_process(COMMAND "${exe}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 120)
if(NOT listed EQUAL 0)
  # shown as a failing entry with the program's own output
  add_test("${program}_LIST_FAILED" "${exe}" --gtest_list_tests)
  return()
endif()
# a parameter's printed value may hold anything; only the suite lines matter
string(REPLACE ";" " " listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}.*" "${exe}" "--gtest_filter=${suite}.*" --gtest_brief=1)
    set_tests_properties("${suite}.*" PROPERTIES TIMEOUT ${timeout} WORKING_DIRECTORY "${directory}")
  endif()
endforeach()
