# Helpers that turn a folder into an object library or a test binary, so that
# adding a source file needs no edit of any CMakeLists.txt.

# fennor_layer_library(NAME BELOW...) - a static library of every .cpp of the
# current folder, linking the layers (and libraries) it stands on.
function(fennor_layer_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN} Threads::Threads)
endfunction()

# fennor_test_warnings(TARGET) - GCC 12's optimiser warns falsely of
# overlapping copies (-Wrestrict), of copies past an object's end
# (-Warray-bounds) and of copies of impossible sizes (-Wstringop-overflow)
# inside std::string's insert, which a literal prepended to a string
# ("k" + std::to_string(i)) reaches once inlined; tests, their fixtures and
# the benchmarks build texts that way throughout. Their optimised builds drop
# those warnings (the sanitizer build runs the same code and sees a real
# overrun); the engine and the service keep them.
function(fennor_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      "$<$<NOT:$<CONFIG:Debug>>:-Wno-restrict;-Wno-array-bounds;-Wno-stringop-overflow>")
  endif()
endfunction()

# fennor_precompile(TARGET GROUP HEADERS...) - TARGET includes HEADERS
# precompiled. The first target of a GROUP compiles them; the others of the
# group, which compile with the same options, reuse its header. ccache keeps
# the compiler runs of such a target only when it overlooks what changes with
# each precompiled header (its time stamps, the macros it defines; its text
# still goes into the key) and, under GCC, when the preprocessor leaves the
# header's inclusion in place (-fpch-preprocess). That sloppiness would keep
# a stale __DATE__, so a target whose sources use one stays out.
function(fennor_precompile target group)
  get_property(owner GLOBAL PROPERTY FENNOR_PCH_OWNER_${group})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set_property(GLOBAL PROPERTY FENNOR_PCH_OWNER_${group} ${target})
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
  if(CCACHE_PROGRAM)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
                 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# fennor_test_binary(NAME LIBS...) - one GoogleTest binary from every .cpp of
# the current folder, registered with CTest suite by suite.
function(fennor_test_binary name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  # Test sources compile in batches of 32, twice the engine's: a test file
  # is mostly its headers (GoogleTest's, the engine's) and the code GCC
  # generates for the same inline functions in every batch, so fewer
  # batches compile the tests in about a third less time. Larger batches
  # gain nothing more: one of all 56 database test files took longer than
  # two halves, and needed 1.9 GB.
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  fennor_test_warnings(${name})
  # The release build leaves the tests' own code unoptimised: the engine and
  # service libraries they link keep the release optimisation, which is what
  # this build is there to test, and the test sources, most of the build's
  # compiling, compile in the least time (a fifth less than at -O1).
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O0>)
  # The sanitizer build compiles the tests' own code unoptimised and without
  # the alignment and null checks of every member access, which nearly
  # double the time of compiling it (and it is most of the build); the
  # engine and the service they test keep every check, and a null pointer a
  # test follows still stops it under AddressSanitizer.
  if(FENNOR_SANITIZE)
    target_compile_options(${name} PRIVATE -O0 -fno-sanitize=alignment,null)
  endif()
  target_compile_definitions(${name} PRIVATE
    FENNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FENNOR_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  fennor_add_suites(${name} ${name})
endfunction()

# The suites whose cases each need a process of their own: each case of the
# internal URL's bridge starts the process's one engine of its name afresh,
# and an engine of the case before may still be ending. The cases of the
# example configuration and of delivery end to end, and those of the
# writers on SQLite, mostly wait, some of them for tens of seconds (on the
# service program they start, its initial delays and retries, on a
# database's write lock): each in a process of its own, they wait beside
# each other instead of one after another.
set(FENNOR_PROCESS_PER_TEST InternalBridgeTest ExampleAppTest DeliveryTest Offsets/WritersPausingTest
    Sources/SqliteWritersStress)

# The runs that hold the longest waits start first (CTest's COST), before
# any whose cost CTest has measured in an earlier run, so that they wait
# beside the busy suites rather than running on alone at the end: suites
# (each then in a process of its own) and cases of the suites above. The
# directory server's suites are among them: they run one at a time.
set(FENNOR_FIRST_RUNS
    ExampleAppTest.ADatabaseMadeAgainNeverTakesTheOldFilesLog
    ExampleAppTest.AFileThatMeetsALockedDatabaseIsImportedAfterTheLock
    ExampleAppTest.AnEngineThatIsNotReadyAnswers503WithTheReasonAndTheFileStays
    Offsets/WritersPausingTest
    Sources/SqliteWritersStress
    BigKeyTest
    AdsiTest LdapPageTest LdapPageCp1252Test)

# The suites that change entries of the one directory server the test
# command starts (tests/fixtures/slapd) and read them back: CTest runs them
# one at a time, as two of them at once would see each other's changes.
set(FENNOR_DIRECTORY_SUITES AdsiTest LdapPageTest LdapPageCp1252Test)

# The sanitizer build runs its suites up to eight to a process: starting and
# ending a process of a large instrumented binary costs about a quarter of a
# second, as much as many a suite. Elsewhere a process costs little, and one
# suite to a process lets the suites that mostly wait (on the programs,
# servers and timers they start) run beside the others instead of holding
# up a group, and the stress suites share the processors evenly.
if(FENNOR_SANITIZE)
  set(FENNOR_SUITES_PER_PROCESS 8)
else()
  set(FENNOR_SUITES_PER_PROCESS 1)
endif()

# fennor_add_suites(TARGET LABEL) - registers each test suite of a GoogleTest
# binary with CTest, labelled LABEL, once the binary is built (its list of
# suites comes from the binary itself), FENNOR_SUITES_PER_PROCESS to a
# process. Each process's results go to an XML report in test-reports/ of
# the build folder, which the test command counts.
function(fennor_add_suites target label)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D CTEST_FILE=${ctest_file}
            -D LABEL=${label} -D REPORT_DIR=${CMAKE_BINARY_DIR}/test-reports
            -D SUITES_PER_PROCESS=${FENNOR_SUITES_PER_PROCESS}
            "-D PROCESS_PER_TEST=${FENNOR_PROCESS_PER_TEST}"
            "-D DIRECTORY_SUITES=${FENNOR_DIRECTORY_SUITES}"
            "-D FIRST_RUNS=${FENNOR_FIRST_RUNS}"
            -P ${PROJECT_SOURCE_DIR}/cmake/FennorTestSuites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # A binary not built yet shows as one failing test rather than none.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\n"
    "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
