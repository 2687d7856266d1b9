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
# overlapping copies (-Wrestrict) inside std::string's insert, which a
# literal prepended to a string ("k" + std::to_string(i)) reaches once
# inlined; tests, their fixtures and the benchmarks build texts that way
# throughout. Their optimised builds drop that warning; the engine and the
# service keep it.
function(fennor_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
  endif()
endfunction()

# fennor_test_binary(NAME LIBS...) - one GoogleTest binary from every .cpp of
# the current folder, registered with CTest case by case.
function(fennor_test_binary name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  fennor_test_warnings(${name})
  target_compile_definitions(${name} PRIVATE
    FENNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FENNOR_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
