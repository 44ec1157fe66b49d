# Registers one CTest test per GoogleTest suite of a test program: the
# program runs once per suite (--gtest_filter=Suite.*) instead of once per
# test. A sanitized test program spends most of a short test's time starting
# (mapping its image, registering its globals), so a suite's tests share one
# start.
#
#   cmake -D TEST_EXECUTABLE=... -D CTEST_FILE=... -D LABEL=... -D WORKING_DIR=...
#         -D TIMEOUT=... -P gtest-suites.cmake
#
# Suites named Long… are labelled "long" (ctest -LE long leaves them out) and
# are started first. A suite whose tests all skipped passes: its output names
# the skips. Run after each link of the program; the file it writes is read by
# ctest.

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# Suite lines start in the first column and end with '.', possibly followed by
# a comment ("Suite/0.  # TypeParam = int"); test lines are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^(.*/)?Long")
      set(labels "long")
      set(cost 1000)
    else()
      set(labels "${LABEL}")
      set(cost 1)
    endif()
    string(APPEND content
      "add_test([=[${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES LABELS [=[${labels}]=] COST ${cost}"
      " TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [=[${WORKING_DIR}]=])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
