# tamsu_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One library per module folder: every .cpp below src/ is compiled into
# tamsu_<name>, include/ is its public include path. Tests: every subfolder of
# tests/ becomes one executable tamsu_<name>_<folder>_tests (its own subfolders
# included), and .cpp files directly in tests/ form tamsu_<name>_tests; all run
# through CTest. tests/ mirrors src/, so a source's tests sit at its path.
function(tamsu_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(target tamsu_${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    # A section per function, so a program's link can lay out the code it runs
    # side by side (tamsu_code_order in CodeOrder.cmake).
    target_compile_options(${target} PRIVATE -ffunction-sections)
    # Batched once the folder's CMakeLists.txt is read, so the source
    # properties it sets after this call decide which files stay alone.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tamsu_library_batches ${target})")
  else()
    # A module of headers only (or not yet filled).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(tamsu::${name} ALIAS ${target})
  if(TAMSU_FUZZ)
    return()
  endif()

  file(GLOB top_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(top_tests)
    _tamsu_test_exe(${target}_tests "${top_tests}" ${target} "${ARG_TEST_DEPS}")
  endif()
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/tests/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      file(GLOB_RECURSE group CONFIGURE_DEPENDS ${child}/*.cpp)
      if(group)
        get_filename_component(group_name ${child} NAME)
        _tamsu_test_exe(${target}_${group_name}_tests "${group}" ${target} "${ARG_TEST_DEPS}")
      endif()
    endif()
  endforeach()
endfunction()

# Test programs compile their files in batches of TAMSU_TEST_BATCH (a file
# that includes the next few in turn), so gtest, JSON, Asio and the headers the
# files share are parsed, and their templates compiled, once a batch instead of
# once a file. The batch files include the sources by paths relative to
# themselves, so they read the same in every checkout and ccache shares their
# objects between worktrees (CMake's UNITY_BUILD writes absolute paths). A file
# whose names clash with another's is compiled alone:
# set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# before tamsu_module(). Files that open a testing namespace of their module
# (tamsu::<module>::testing, in themselves or a test header they include) come
# last: in the files after them an unqualified testing:: would name that one
# instead of tamsu::testing; one that also includes a header naming
# tamsu::testing so is compiled alone. A TAMSU_TEST_BATCH of 1 compiles every file alone.
set(TAMSU_TEST_BATCH 16 CACHE STRING "Test files compiled as one translation unit")

# How <source> and the test headers it includes (found beside the includer or
# in one of <test_dirs>) use testing namespaces: <opens> if one of them opens
# tamsu::<...>::testing, <leans> if a header names tamsu::testing as testing::
# without opening one.
function(_tamsu_testing_namespaces source test_dirs opens leans)
  set(pending ${source})
  set(seen)
  set(${opens} OFF PARENT_SCOPE)
  set(${leans} OFF PARENT_SCOPE)
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    get_filename_component(here ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^#include \"|^namespace tamsu::[a-z_:]+::testing |[^:A-Za-z_0-9]testing::")
    set(opening OFF)
    set(naming OFF)
    foreach(line IN LISTS lines)
      if(line MATCHES "^namespace")
        set(opening ON)
      elseif(line MATCHES "^#include \"([^\"]+)\"")
        foreach(dir ${here} ${test_dirs})
          if(EXISTS ${dir}/${CMAKE_MATCH_1})
            get_filename_component(found ${dir}/${CMAKE_MATCH_1} ABSOLUTE)
            list(APPEND pending ${found})
            break()
          endif()
        endforeach()
      else()
        set(naming ON)
      endif()
    endforeach()
    if(opening)
      set(${opens} ON PARENT_SCOPE)
    elseif(naming AND NOT file STREQUAL source)
      set(${leans} ON PARENT_SCOPE)
    endif()
  endwhile()
endfunction()

function(_tamsu_test_batches exe sources out)
  set(alone)
  set(batched)
  set(opening)
  # Test programs include other modules' test headers too.
  file(GLOB test_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/*/tests ${PROJECT_SOURCE_DIR}/*/*/tests
       ${PROJECT_SOURCE_DIR}/*/*/*/tests)
  list(PREPEND test_dirs ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  foreach(source ${sources})
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      list(APPEND alone ${source})
    else()
      _tamsu_testing_namespaces(${source} "${test_dirs}" opens leans)
      if(opens AND leans)
        # Where the header is read after a file that opened another testing
        # namespace, its testing:: would name that one.
        list(APPEND alone ${source})
      elseif(opens)
        list(APPEND opening ${source})
      else()
        list(APPEND batched ${source})
      endif()
    endif()
  endforeach()
  list(APPEND batched ${opening})
  list(LENGTH batched count)
  if(TAMSU_TEST_BATCH LESS 2 OR count LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  _tamsu_write_batches(${CMAKE_CURRENT_BINARY_DIR}/${exe}.batches ${TAMSU_TEST_BATCH} "${batched}" result)
  set(${out} ${alone} ${result} PARENT_SCOPE)
endfunction()

# Writes <dir>/batch_N.cpp files that include <sources> <size> at a time, by
# paths relative to themselves; <out> is the list of them.
function(_tamsu_write_batches dir size sources out)
  list(LENGTH sources count)
  set(result)
  set(content "")
  set(in_batch 0)
  set(index 0)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${dir} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    math(EXPR count "${count} - 1")
    if(in_batch EQUAL size OR count EQUAL 0)
      # Written only when it changes, so a configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND result ${dir}/batch_${index}.cpp)
      set(content "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  # g++ takes an included file for a header and warns of its anonymous types
  # in the classes made there (TEST_F's, a library file's own); in a batched
  # file they are meant.
  set_source_files_properties(${result} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A module library compiles its src/ files in batches of TAMSU_LIBRARY_BATCH
# the same way, for the same reason: most of a library file's compile time is
# the JSON, Asio and standard headers it parses and the templates of theirs it
# instantiates. A file stays alone when its names could mean something else
# beside another file's: it is marked SKIP_UNITY_BUILD_INCLUSION (its helpers
# take a name that a file of its batch gives its own helpers), it has compile
# definitions or options of its own, or it defines macros or opens a namespace
# with a using-directive at file scope. Files that include GLib's family of C
# headers come last, so their macros reach no file without them.
set(TAMSU_LIBRARY_BATCH 16 CACHE STRING "Library files compiled as one translation unit")

function(_tamsu_library_batches target)
  get_target_property(sources ${target} SOURCES)
  set(kept)
  set(batched)
  set(c_apis)
  foreach(source ${sources})
    get_filename_component(path ${source} ABSOLUTE)
    string(FIND ${path} ${CMAKE_CURRENT_SOURCE_DIR}/src/ at)
    if(NOT at EQUAL 0 OR NOT path MATCHES "\\.cpp$")
      list(APPEND kept ${source})
      continue()
    endif()
    set(alone OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(NOT alone)
      file(STRINGS ${path} leaks REGEX "^#define |^#undef |^using namespace ")
      if(leaks)
        set(alone ON)
      endif()
    endif()
    if(alone)
      list(APPEND kept ${source})
    else()
      file(STRINGS ${path} c_api REGEX "^#include <(gtk|gdk|glib|gio|webkit|libsecret|libnotify|libayatana|gst|pocketsphinx|libecal|libedataserver)")
      if(c_api)
        list(APPEND c_apis ${path})
      else()
        list(APPEND batched ${path})
      endif()
    endif()
  endforeach()
  list(APPEND batched ${c_apis})
  list(LENGTH batched count)
  if(TAMSU_LIBRARY_BATCH LESS 2 OR count LESS 2)
    return()
  endif()
  _tamsu_write_batches(${CMAKE_CURRENT_BINARY_DIR}/${target}.batches ${TAMSU_LIBRARY_BATCH} "${batched}" result)
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${result})
endfunction()

# The test programs' files, batched or alone, all start with the same
# third-party and standard headers: gtest and gmock, JSON, Asio's coroutine
# parts and the standard library's usual ones, about 4.5 s of one core to parse
# at every unit. They are precompiled once, by tamsu_test_pch, and every test
# program reuses that header (its flags are the test programs' own, so g++
# takes it; -Winvalid-pch, which CMake adds, fails the build where it would
# not). Only headers outside the tree go in, so a change of ours rebuilds no
# more than before (JSON comes through agent/core/include/nlohmann/json.hpp,
# which only declares the library's templates compiled once in tamsu_core).
# -DTAMSU_TEST_PCH=OFF parses them in every unit again.
option(TAMSU_TEST_PCH "Precompile the headers every test file parses" ON)
set(TAMSU_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp>
    <asio/io_context.hpp> <asio/detached.hpp> <asio/use_awaitable.hpp> <algorithm> <atomic> <chrono> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <utility> <vector>)

function(_tamsu_test_pch exe)
  if(NOT TAMSU_TEST_PCH)
    return()
  endif()
  if(NOT TARGET tamsu_test_pch)
    set(source ${CMAKE_BINARY_DIR}/tamsu_test_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Owns the test programs' precompiled header.\n")
    add_library(tamsu_test_pch OBJECT ${source})
    target_link_libraries(tamsu_test_pch PRIVATE tamsu_core GTest::gtest GTest::gmock)
    target_compile_options(tamsu_test_pch PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og> -pthread)
    list(TRANSFORM TAMSU_TEST_PCH_HEADERS REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>" OUTPUT_VARIABLE headers)
    target_precompile_headers(tamsu_test_pch PRIVATE ${headers})
  endif()
  target_precompile_headers(${exe} REUSE_FROM tamsu_test_pch)
  # The desktop's programs get -pthread (_REENTRANT, which changes nothing in
  # glibc or Asio on Linux) from GTK's flags; all take it, so one header fits all.
  target_compile_options(${exe} PRIVATE -pthread)
endfunction()

function(_tamsu_test_exe exe sources lib deps)
  _tamsu_test_batches(${exe} "${sources}" compiled)
  add_executable(${exe} ${compiled})
  _tamsu_test_pch(${exe})
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${lib} ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  # A runtime folder of the program's own when the machine gives none (testing/main/runtime_dir.cpp).
  if(TARGET tamsu_test_runtime_dir)
    target_link_libraries(${exe} PRIVATE tamsu_test_runtime_dir)
  endif()
  # A test program's own files only drive the libraries, which keep the build
  # type's optimisation; at -Og their batches compile in a good part less time
  # than at -O2 (optimisation is most of it). A Debug build keeps its -O0.
  target_compile_options(${exe} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
  # TAMSU_TEST_PROPERTIES_<exe>, set before tamsu_module(), adds CTest
  # properties to that executable's entries (a RESOURCE_LOCK, say).
  set(environment "TAMSU_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # One entry runs the whole program: a desktop program's start alone (its
  # loader mapping WebKitGTK's libraries, a private display and session bus)
  # costs more than most of its cases. A failure's output ends with gtest's
  # list of the failed cases; the program with --gtest_filter runs one.
  # TAMSU_TEST_ENTRIES_<exe> = N splits a program whose whole run would near
  # the timeout (the window flows) into N entries, gtest's shards of its cases
  # (`<exe>.1` ...): each process then pays its start (the display, the fakes)
  # once for its share instead of once per case.
  set(shards ${TAMSU_TEST_ENTRIES_${exe}})
  if(NOT shards)
    set(shards 1)
  endif()
  foreach(shard RANGE 1 ${shards})
    set(name ${exe})
    set(shard_environment ${environment})
    if(shards GREATER 1)
      set(name ${exe}.${shard})
      math(EXPR index "${shard} - 1")
      list(APPEND shard_environment GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${index})
    endif()
    add_test(NAME ${name} COMMAND ${exe})
    # Skipped only when every case that ran was skipped: a failure is listed
    # after the skipped cases and a passed case makes the count non-zero (CTest
    # takes a match for skipped whatever the exit status).
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${shard_environment}"
      SKIP_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*(\n  YOU HAVE [0-9]+ DISABLED TESTS?\n\n)?$"
      ${TAMSU_TEST_PROPERTIES_${exe}})
  endforeach()
endfunction()

# tamsu_static_package(<target> <pkg-config module>...): an interface target
# linking the modules' static archives (what those need in turn stays shared),
# so the programs do not map and relocate these small libraries at every start.
function(tamsu_static_package target)
  if(TARGET ${target})
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  string(MAKE_C_IDENTIFIER "TAMSU_STATIC_${target}" pkg)
  pkg_check_modules(${pkg} REQUIRED ${ARGN})
  set(archives)
  foreach(lib IN LISTS ${pkg}_LIBRARIES)
    find_library(TAMSU_ARCHIVE_${lib} NAMES lib${lib}.a HINTS ${${pkg}_LIBRARY_DIRS} REQUIRED)
    list(APPEND archives ${TAMSU_ARCHIVE_${lib}})
  endforeach()
  set(shared ${${pkg}_STATIC_LIBRARIES})
  list(REMOVE_ITEM shared ${${pkg}_LIBRARIES})
  # zlib (libpng's) from its archive too in a program with the static runtime
  # (tamsu_static_runtime in StaticRuntime.cmake).
  if("z" IN_LIST shared)
    find_library(TAMSU_ARCHIVE_z NAMES libz.a REQUIRED)
    list(TRANSFORM shared REPLACE "^z$" "$<IF:$<BOOL:$<TARGET_PROPERTY:TAMSU_STATIC_RUNTIME>>,${TAMSU_ARCHIVE_z},z>")
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE ${${pkg}_INCLUDE_DIRS})
  # A package may name its archives in an order that needs a second pass.
  string(REPLACE ";" "," archives "${archives}")
  target_link_libraries(${target} INTERFACE "$<LINK_GROUP:RESCAN,${archives}>" ${shared})
endfunction()
