# Run after a GoogleTest binary links: lists its test suites and writes a
# CTest file that runs them SUITES_PER_PROCESS to a process, each process's
# results kept as an XML report. A sanitizer build spends a quarter of a
# second starting and ending a process of a large test binary (loading its
# libraries, registering its globals, the leak check's scan at exit), as
# long as many a suite takes: one process per suite spent a sixth of its
# test run on it. Each run's name lists its suites.
#
# The ANSI code page is read once per process, so the suites that need
# another one than the default (UTF-8) say so by their names and share
# processes only with suites of their code page: a suite whose name ends in
# "Cp1252Test" runs with FENNOR_ACP=1252, one whose name ends in
# "EachCodePageTest" twice, under the default and under FENNOR_ACP=1252.
#
# In: TEST_EXECUTABLE, CTEST_FILE, LABEL, REPORT_DIR, SUITES_PER_PROCESS,
# PROCESS_PER_TEST: the suites whose cases each run in a process of their
# own, DIRECTORY_SUITES: the suites that hold the directory server's lock
# while they run, each in a process of its own, and FIRST_RUNS: the suites
# (each in a process of its own) and the cases of PROCESS_PER_TEST (a
# parameterised one without its row's number) that start before all others.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()
get_filename_component(binary "${TEST_EXECUTABLE}" NAME)
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(runs 0)
# add_run(NAME FILTER LOCK FIRST [ENVIRONMENT]) - one CTest test running
# the cases FILTER selects, holding the directory server's lock if LOCK is
# true, started before the others if FIRST is true, with the environment
# setting given.
macro(add_run name filter lock first)
  math(EXPR runs "${runs} + 1")
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==] --gtest_brief=1"
    " [==[--gtest_output=xml:${REPORT_DIR}/${binary}-${runs}.xml]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL})\n")
  if(NOT "${ARGN}" STREQUAL "")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${ARGN}]==])\n")
  endif()
  if(${lock})
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES RESOURCE_LOCK directory_server)\n")
  endif()
  # CTest starts the runs of highest cost first; a run without one takes
  # its time in the run before, which stays far below this.
  if(${first})
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES COST 100000)\n")
  endif()
endmacro()
# add_group(LIST SUFFIX [ENVIRONMENT]) - one run of the suites named in the
# list variable LIST, which it empties, named after them and SUFFIX.
macro(add_group list suffix)
  if(${list})
    list(JOIN ${list} " " name)
    string(APPEND name "${suffix}")
    list(TRANSFORM ${list} APPEND ".*" OUTPUT_VARIABLE filters)
    list(JOIN filters ":" filter)
    add_run("${name}" "${filter}" FALSE FALSE ${ARGN})
    set(${list} "")
  endif()
endmacro()
# add_suite(SUITE) - the suite joins the group of each code page it runs
# under, and a group that is full runs; a suite of the directory server or
# one that starts first (the variable first) runs alone.
set(utf8_group "")
set(cp1252_group "")
macro(add_suite suite)
  set(lock FALSE)
  if(suite IN_LIST DIRECTORY_SUITES)
    set(lock TRUE)
  endif()
  if(lock OR first)
    if(suite MATCHES "Cp1252Test$")
      add_run("${suite}" "${suite}.*" ${lock} ${first} "FENNOR_ACP=1252")
    else()
      add_run("${suite}" "${suite}.*" ${lock} ${first})
    endif()
  else()
    if(NOT suite MATCHES "Cp1252Test$")
      list(APPEND utf8_group "${suite}")
    endif()
    if(suite MATCHES "(Cp1252|EachCodePage)Test$")
      list(APPEND cp1252_group "${suite}")
    endif()
    list(LENGTH utf8_group size)
    if(size GREATER_EQUAL SUITES_PER_PROCESS)
      add_group(utf8_group "")
    endif()
    list(LENGTH cp1252_group size)
    if(size GREATER_EQUAL SUITES_PER_PROCESS)
      add_group(cp1252_group "@1252" "FENNOR_ACP=1252")
    endif()
  endif()
endmacro()
foreach(line IN LISTS lines)
  # A suite line: its name and a dot, then possibly "  # TypeParam = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(first FALSE)
    if(suite IN_LIST FIRST_RUNS)
      set(first TRUE)
    endif()
    if(NOT suite IN_LIST PROCESS_PER_TEST)
      add_suite("${suite}")
    endif()
  # A case line of a suite whose cases each need a process of their own.
  elseif(suite IN_LIST PROCESS_PER_TEST AND line MATCHES "^  ([^ ]+)")
    set(case "${suite}.${CMAKE_MATCH_1}")
    # A parameterised case is named in FIRST_RUNS without its row's number.
    string(REGEX REPLACE "/[0-9]+$" "" unnumbered "${case}")
    if(first OR unnumbered IN_LIST FIRST_RUNS)
      add_run("${case}" "${case}" FALSE TRUE)
    else()
      add_run("${case}" "${case}" FALSE FALSE)
    endif()
  endif()
endforeach()
add_group(utf8_group "")
add_group(cp1252_group "@1252" "FENNOR_ACP=1252")
file(WRITE "${CTEST_FILE}" "${script}")
