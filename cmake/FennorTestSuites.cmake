# Run after a GoogleTest binary links: lists its test suites and writes a
# CTest file that runs each suite in a process of its own, its results kept
# as an XML report. One process per suite instead of one per test: a
# sanitizer build spends most of a short test's time starting and ending
# its process.
#
# The ANSI code page is read once per process, so the suites that need
# another one than the default (UTF-8) say so by their names: a suite whose
# name ends in "Cp1252Test" runs with FENNOR_ACP=1252, one whose name ends in
# "EachCodePageTest" twice, under the default and (as "SUITE@1252") under
# FENNOR_ACP=1252.
#
# In: TEST_EXECUTABLE, CTEST_FILE, LABEL, REPORT_DIR, PROCESS_PER_TEST: the
# suites whose cases each run in a process of their own, and
# DIRECTORY_SUITES: the suites that hold the directory server's lock while
# they run.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()
get_filename_component(binary "${TEST_EXECUTABLE}" NAME)
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")
# add_run(NAME FILTER [ENVIRONMENT]) - one CTest test running the cases
# FILTER selects, with the environment setting given.
macro(add_run name filter)
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" report "${binary}-${name}")
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==] --gtest_brief=1"
    " [==[--gtest_output=xml:${REPORT_DIR}/${report}.xml]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL})\n")
  if(NOT "${ARGN}" STREQUAL "")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${ARGN}]==])\n")
  endif()
  if(suite IN_LIST DIRECTORY_SUITES)
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES RESOURCE_LOCK directory_server)\n")
  endif()
endmacro()
# add_suite(SUITE) - the runs of one suite under the code pages it names.
macro(add_suite suite)
  if(suite MATCHES "Cp1252Test$")
    add_run("${suite}" "${suite}.*" "FENNOR_ACP=1252")
  elseif(suite MATCHES "EachCodePageTest$")
    add_run("${suite}" "${suite}.*")
    add_run("${suite}@1252" "${suite}.*" "FENNOR_ACP=1252")
  else()
    add_run("${suite}" "${suite}.*")
  endif()
endmacro()
foreach(line IN LISTS lines)
  # A suite line: its name and a dot, then possibly "  # TypeParam = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST PROCESS_PER_TEST)
      add_suite("${suite}")
    endif()
  # A case line of a suite whose cases each need a process of their own.
  elseif(suite IN_LIST PROCESS_PER_TEST AND line MATCHES "^  ([^ ]+)")
    add_run("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
