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

include(GNUInstallDirs)

# zelko_install_tool(<target>): a program for developers, installed in <prefix>/bin.
function(zelko_install_tool target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# zelko_install_daemon(<target>): a daemon, installed in <prefix>/libexec/zelko with its systemd
# units (packaging/systemd/<target>.service and its sockets) in <prefix>/lib/systemd/system.
# A unit is shipped only with its program; its ExecStart names the program where this install
# puts it (the prefix given to `cmake --install` counts, and DESTDIR is honoured).
function(zelko_install_daemon target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zelko)
  file(GLOB units ${PROJECT_SOURCE_DIR}/packaging/systemd/${target}.service
       ${PROJECT_SOURCE_DIR}/packaging/systemd/${target}.socket
       ${PROJECT_SOURCE_DIR}/packaging/systemd/${target}-*.socket)
  foreach(unit ${units})
    get_filename_component(name ${unit} NAME)
    install(CODE "
      file(READ \"${unit}\" text)
      string(REPLACE \"/usr/local/libexec/zelko/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/zelko/\" text \"\${text}\")
      set(path \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${name}\")
      message(STATUS \"Installing: \$ENV{DESTDIR}\${path}\")
      file(WRITE \"\$ENV{DESTDIR}\${path}\" \"\${text}\")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${path}\")")
  endforeach()
endfunction()
