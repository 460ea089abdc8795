# zelko_library(<target> [SOURCES files...] [DEPS targets...] [PRIVATE_DEPS targets...])
# One library per folder, named after its path (platform/tavel -> platform_tavel).
# A folder without sources becomes an INTERFACE library.
function(zelko_library target)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(Z_SOURCES)
    add_library(${target} STATIC ${Z_SOURCES})
    target_link_libraries(${target} PUBLIC ${Z_DEPS} PRIVATE ${Z_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${Z_DEPS})
  endif()
endfunction()

# zelko_tests(<target> SOURCES files... [DEPS targets...])
# One GoogleTest executable per folder; ctest lists each test case on its own so that
# `ctest -j` runs them in parallel.
function(zelko_tests target)
  if(NOT ZELKO_TESTS)
    return()
  endif()
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${Z_SOURCES})
  target_link_libraries(${target} PRIVATE ${Z_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "ZELKO_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
