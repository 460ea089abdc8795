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
  # For scripts/test, which also runs each program whole: name, program, working directory.
  set_property(GLOBAL APPEND PROPERTY ZELKO_TEST_LINES
               "${target}\t$<TARGET_FILE:${target}>\t${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

include(GNUInstallDirs)

# An installed program or plug-in keeps its symbols but not its debug sections, which go
# compressed to ".debug/<name>.debug" beside it, where debuggers look through its debug link.
# A file installed earlier and left as it was (already split) is not split again.
function(zelko_install_split_debug target destination)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_READELF)
    return()
  endif()
  install(CODE "
    set(installed \"\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    set(debug \"\${CMAKE_INSTALL_PREFIX}/${destination}/.debug/$<TARGET_FILE_NAME:${target}>.debug\")
    execute_process(COMMAND ${CMAKE_READELF} -S \"\$ENV{DESTDIR}\${installed}\" OUTPUT_VARIABLE sections
                    COMMAND_ERROR_IS_FATAL ANY)
    if(sections MATCHES \"[.]debug_info\")
      message(STATUS \"Splitting debug info: \$ENV{DESTDIR}\${debug}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/.debug\")
      execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib
                              \"\$ENV{DESTDIR}\${installed}\" \"\$ENV{DESTDIR}\${debug}\" COMMAND_ERROR_IS_FATAL ANY)
      set(link \"--add-gnu-debuglink=\$ENV{DESTDIR}\${debug}\")
      execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug \"\${link}\" \"\$ENV{DESTDIR}\${installed}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${debug}\")")
endfunction()

function(zelko_install_registry_entry target)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/entitlements.d/${target}.plist)
    zelko_install_packaging_file(${PROJECT_SOURCE_DIR}/packaging/entitlements.d/${target}.plist
                                 etc/tavel/entitlements.d)
  endif()
endfunction()

# zelko_install_tool(<target>): a program for developers, installed in <prefix>/bin with its
# entitlement registry entry (packaging/entitlements.d/<target>.plist), if it has one, in
# <prefix>/etc/tavel/entitlements.d.
function(zelko_install_tool target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  zelko_install_split_debug(${target} ${CMAKE_INSTALL_BINDIR})
  zelko_install_registry_entry(${target})
endfunction()

# Installs a packaging file with the daemons' paths made those of this install (the prefix
# given to `cmake --install` counts, and DESTDIR is honoured).
function(zelko_install_packaging_file file destination)
  get_filename_component(name ${file} NAME)
  install(CODE "
    file(READ \"${file}\" text)
    string(REPLACE \"/usr/local/libexec/zelko/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/zelko/\" text \"\${text}\")
    string(REPLACE \"/usr/local/bin/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" text \"\${text}\")
    set(path \"\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${path}\")
    file(WRITE \"\$ENV{DESTDIR}\${path}\" \"\${text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${path}\")")
endfunction()

# zelko_install_daemon(<target>): a daemon, installed in <prefix>/libexec/zelko with its systemd
# units (packaging/systemd/<target>.service and its sockets) in <prefix>/lib/systemd/system and
# its entitlement registry entry (packaging/entitlements.d/<target>.plist) in
# <prefix>/etc/tavel/entitlements.d. A unit is shipped only with its program; its ExecStart,
# like the entry's Executable, names the program where this install puts it.
function(zelko_install_daemon target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zelko)
  zelko_install_split_debug(${target} ${CMAKE_INSTALL_LIBEXECDIR}/zelko)
  file(GLOB units ${PROJECT_SOURCE_DIR}/packaging/systemd/${target}.service
       ${PROJECT_SOURCE_DIR}/packaging/systemd/${target}.socket
       ${PROJECT_SOURCE_DIR}/packaging/systemd/${target}-*.socket)
  foreach(unit ${units})
    zelko_install_packaging_file(${unit} lib/systemd/system)
  endforeach()
  zelko_install_registry_entry(${target})
endfunction()

# zelko_fuzz(<name> SOURCES files... [DEPS targets...] [MAX_LEN bytes] [DICT file])
# A fuzz target beside a parser, in the folder's fuzz/: its sources define
# LLVMFuzzerTestOneInput. fuzz/corpus/<name>/ holds its committed seed inputs and
# fuzz/regressions/<name>/ every input that once made it fail. The target is called after the
# folder (stack/l2cap + recv -> stack_l2cap_recv_fuzz).
# - With tests: <target>_replay, a plain program that feeds every file of both folders to the
#   target once, is a ctest test in every build, so what was found stays fixed without any
#   fuzzing engine.
# - With ZELKO_FUZZ (clang): <target> itself, a libFuzzer program, listed in the build tree's
#   fuzz-targets.txt for scripts/fuzz.
function(zelko_fuzz name)
  cmake_parse_arguments(Z "" "MAX_LEN;DICT" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${folder}")
  set(target ${prefix}_${name}_fuzz)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  set(regressions ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "${target}: no seed corpus in ${corpus}")
  endif()
  if(ZELKO_TESTS)
    add_executable(${target}_replay ${Z_SOURCES})
    target_link_libraries(${target}_replay PRIVATE ${Z_DEPS} testing_fuzz)
    add_test(NAME ${target}.replay COMMAND ${target}_replay ${corpus} ${regressions})
    set_tests_properties(${target}.replay PROPERTIES TIMEOUT 300)
  endif()
  if(ZELKO_FUZZ)
    add_executable(${target} ${Z_SOURCES})
    target_link_libraries(${target} PRIVATE ${Z_DEPS})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set(options "")
    if(Z_MAX_LEN)
      set(options "-max_len=${Z_MAX_LEN}")
    endif()
    if(Z_DICT)
      set(options "${options} -dict=${CMAKE_CURRENT_SOURCE_DIR}/${Z_DICT}")
    endif()
    # One line per target: name, program, seed corpus, regressions, libFuzzer options.
    set_property(GLOBAL APPEND PROPERTY ZELKO_FUZZ_LINES
                 "${target}\t$<TARGET_FILE:${target}>\t${corpus}\t${regressions}\t${options}")
  endif()
endfunction()

# Writes test-programs.txt and fuzz-targets.txt once every folder has declared its targets.
function(zelko_write_lists)
  if(ZELKO_TESTS)
    get_property(lines GLOBAL PROPERTY ZELKO_TEST_LINES)
    list(SORT lines)
    list(JOIN lines "\n" content)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/test-programs.txt CONTENT "${content}\n")
  endif()
  if(ZELKO_FUZZ)
    get_property(lines GLOBAL PROPERTY ZELKO_FUZZ_LINES)
    list(SORT lines)
    list(JOIN lines "\n" content)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}\n")
  endif()
endfunction()
