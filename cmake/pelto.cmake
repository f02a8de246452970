# One way to declare a library folder and its tests: every .cpp in the folder
# (recursively) that does not end in _test.cpp is the library; the _test.cpp
# files form one test executable per library.
#
# Each library gets its own include directory in the build tree, holding links
# to its own headers only, so a file can include a header only when its target
# links the library that owns it: the layering is checked by the compiler.

# g++ 12 reports false mismatched-new-delete and restrict warnings inside Asio's
# coroutine frames and libstdc++ string code.
set(PELTO_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PELTO_WARNINGS -Wno-restrict -Wno-mismatched-new-delete)
endif()
# clang flags libstdc++ 12's own use of get_temporary_buffer inside std::stable_sort.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND PELTO_WARNINGS -Wno-deprecated-declarations)
endif()
if(PELTO_WERROR)
  list(APPEND PELTO_WARNINGS -Werror)
endif()

add_library(pelto_options INTERFACE)
target_compile_options(pelto_options INTERFACE ${PELTO_WARNINGS})
# Asio and Beast are compiled once, in common/boost, instead of in every file that uses them.
target_compile_definitions(pelto_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  PELTO_VERSION="${PROJECT_VERSION}")
target_link_libraries(pelto_options INTERFACE Threads::Threads)
if(PELTO_TESTS)
  target_compile_definitions(pelto_options INTERFACE PELTO_BLOCKING_CHECK=1)
endif()
# With PELTO_FUZZ the libraries and the harnesses carry libFuzzer's coverage and the
# sanitizers (a fault they find stops the run); tests and programs are only compiled and linked,
# which keeps that build quick, as only the harnesses run from it.
add_library(pelto_fuzz_coverage INTERFACE)
if(PELTO_FUZZ)
  target_compile_options(pelto_fuzz_coverage INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(pelto_options INTERFACE -fsanitize=address,undefined -fuse-ld=lld)
elseif(PELTO_SANITIZE)
  target_compile_options(pelto_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(pelto_options INTERFACE -fsanitize=address,undefined)
endif()

# Test programs are optimised lightly: most of their build goes to optimising coroutine frames
# that run a handful of times, while the libraries they test keep the build type's optimisation.
# The home every test runs with (see the test registration below).
set(PELTO_TEST_HOME "${CMAKE_BINARY_DIR}/test-home")
file(MAKE_DIRECTORY "${PELTO_TEST_HOME}")

set(PELTO_TEST_OPTIONS "")
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(PELTO_TEST_OPTIONS -Og)
endif()

# Precompiled headers: JSON, fmt and spdlog, Asio and the async primitives, built once for the
# libraries and once more with GoogleTest for the test programs, and reused by every library
# and test program (their compile flags are pelto_common's, so one header file serves all).
# GCC only, and not in the fuzzing build, whose libraries carry other flags.
option(PELTO_PCH "Precompile the headers nearly every file includes" ON)
set(PELTO_USE_PCH OFF)
if(PELTO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT PELTO_FUZZ)
  set(PELTO_USE_PCH ON)
endif()
set(PELTO_PCH_HEADERS
  <expected> <filesystem> <functional> <map> <memory> <optional> <string> <string_view>
  <unordered_map> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/parallel_group.hpp> <boost/asio/post.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  [["common/async/blocking.hpp"]] [["common/async/cancellation_token.hpp"]]
  [["common/async/deadline.hpp"]] [["common/async/mutex.hpp"]] [["common/async/race.hpp"]]
  [["common/async/reply_slot.hpp"]] [["common/async/task.hpp"]])

# A target that only builds the precompiled header, with pelto_common's flags taken from its
# properties (linking it would make pelto_common depend on itself).
function(pelto_pch_donor name)
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "")
  endif()
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE pelto_options ${ARGN})
  foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
    set_property(TARGET ${name} APPEND PROPERTY ${property}
      $<TARGET_PROPERTY:pelto_common,INTERFACE_${property}>)
  endforeach()
  target_precompile_headers(${name} PRIVATE ${PELTO_PCH_HEADERS} ${PELTO_PCH_EXTRA})
endfunction()

if(PELTO_USE_PCH)
  # Through a precompiled header g++ 12 no longer hides its false string-copy bound warnings
  # inside libstdc++ the way it does for a header read as text.
  target_compile_options(pelto_options INTERFACE -Wno-stringop-overflow -Wno-stringop-overread
    -Wno-array-bounds)
  if(CCACHE_PROGRAM)
    target_compile_options(pelto_options INTERFACE -fpch-preprocess)
  endif()
  pelto_pch_donor(pelto_pch)
  set(PELTO_PCH_EXTRA <gtest/gtest.h> <gmock/gmock.h>)
  pelto_pch_donor(pelto_test_pch GTest::gtest GTest::gmock)
  target_compile_options(pelto_test_pch PRIVATE ${PELTO_TEST_OPTIONS})
  unset(PELTO_PCH_EXTRA)
endif()

# Batches: a target's sources are compiled a few at a time, each batch one translation unit, so
# what they all instantiate and optimise (JSON, fmt, Asio's coroutines, GoogleTest's matchers) is
# built once per batch rather than once per file. A batch includes its files through a link to
# the checkout, so it reads alike in every checkout (ccache shares it across work trees) and gives
# its files no include folder beyond their target's. A file with flags of its own is compiled
# alone, and -DPELTO_BATCH=1 compiles every file alone (a quicker loop when editing one file).
set(PELTO_BATCH 8 CACHE STRING "Sources per translation unit (1: each file alone)")
set(PELTO_BATCH_ROOT ${CMAKE_BINARY_DIR}/batch-root)
if(NOT EXISTS ${PELTO_BATCH_ROOT}/checkout)
  file(MAKE_DIRECTORY ${PELTO_BATCH_ROOT})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR} ${PELTO_BATCH_ROOT}/checkout SYMBOLIC)
endif()

# Adds one batch of sources to the target: a file alone as itself, more through a file that
# includes each.
function(pelto_write_batch target index)
  list(LENGTH ARGN size)
  if(size EQUAL 1)
    target_sources(${target} PRIVATE ${ARGN})
    return()
  endif()
  set(content "// One translation unit of ${target}, written by cmake/pelto.cmake.\n")
  foreach(file IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    string(APPEND content "#include \"checkout/${rel}\"\n")
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/batches/${target}/batch_${index}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
  target_sources(${target} PRIVATE ${out})
  # g++ takes a file's unnamed namespace for a header's once it is included, and warns of a type
  # with no linkage inside a template instantiated there: true of a header, not of these. Its
  # maybe-uninitialized guesses follow what it inlines, which a neighbour in the batch changes
  # (a moved std::expected of JSON reads as uninitialized); g++'s definite -Wuninitialized and
  # clang's checks in the fuzzing build stay.
  set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS
    "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage;-Wno-maybe-uninitialized>")
endfunction()

# Hands the sources held in the target's PELTO_BATCH_SOURCES to it in batches; it runs once the
# folder's CMakeLists.txt is read, so the flags set on single files after pelto_library are seen.
function(pelto_batch_sources target)
  get_target_property(sources ${target} PELTO_BATCH_SOURCES)
  include(${CMAKE_SOURCE_DIR}/cmake/batch_starts.cmake)
  set(batch "")
  set(index 0)
  list(LENGTH sources count)
  math(EXPR last "${count} - 1")
  foreach(position RANGE ${last})
    list(GET sources ${position} src)
    get_source_file_property(options ${src} COMPILE_OPTIONS)
    get_source_file_property(definitions ${src} COMPILE_DEFINITIONS)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(options OR definitions OR PELTO_BATCH LESS_EQUAL 1)
      target_sources(${target} PRIVATE ${src})
    else()
      if(rel IN_LIST PELTO_BATCH_STARTS AND batch)
        pelto_write_batch(${target} ${index} ${batch})
        math(EXPR index "${index} + 1")
        set(batch "")
      endif()
      list(APPEND batch ${src})
    endif()
    list(LENGTH batch size)
    if(size AND (size GREATER_EQUAL PELTO_BATCH OR position EQUAL last))
      pelto_write_batch(${target} ${index} ${batch})
      math(EXPR index "${index} + 1")
      set(batch "")
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${PELTO_BATCH_ROOT})
endfunction()

function(pelto_add_batched target)
  set_property(TARGET ${target} PROPERTY PELTO_BATCH_SOURCES ${ARGN})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL pelto_batch_sources ${target})")
endfunction()

# The path a folder's headers are included by: below src/ or libs/ the folder's
# path inside them ("node_runtime/...", "xlsx_engine/..."), elsewhere its path
# from the repository root ("common/...", "platform/framework/...").
function(pelto_include_prefix dir out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  if(rel MATCHES "^(src|libs)/(.*)$")
    set(rel ${CMAKE_MATCH_2})
  endif()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# pelto_library(<name> [DIR <dir>] [DEPS <targets...>] [TEST_DEPS <targets...>]
#               [EXCLUDE <subdirs...>] [TEST_SUPPORT])
# EXCLUDE names sub-folders that are libraries of their own. TEST_DEPS are what the test
# program links beyond the library and the core test helpers (pelto_test_support_ws for a
# loopback WebSocket peer). A TEST_SUPPORT library is test code itself and is built like the
# test programs.
function(pelto_library name)
  cmake_parse_arguments(ARG "TEST_SUPPORT" "DIR" "DEPS;EXCLUDE;TEST_DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE all_files CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.hpp)
  set(sources "")
  set(tests "")
  set(headers "")
  foreach(src IN LISTS all_files)
    set(skip FALSE)
    foreach(ex IN LISTS ARG_EXCLUDE)
      if(src MATCHES "^${ARG_DIR}/${ex}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(src MATCHES "\\.hpp$")
      list(APPEND headers ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()

  pelto_include_prefix(${ARG_DIR} prefix)
  set(include_root ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${include_root})
  foreach(h IN LISTS headers)
    file(RELATIVE_PATH rel ${ARG_DIR} ${h})
    get_filename_component(link_dir ${include_root}/${prefix}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(CREATE_LINK ${h} ${include_root}/${prefix}/${rel} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${include_root})

  if(sources)
    add_library(${name} STATIC)
    pelto_add_batched(${name} ${sources})
    target_link_libraries(${name} PUBLIC pelto_options ${ARG_DEPS} PRIVATE pelto_fuzz_coverage)
    target_include_directories(${name} PUBLIC ${include_root})
    if(ARG_TEST_SUPPORT)
      target_compile_options(${name} PRIVATE ${PELTO_TEST_OPTIONS})
    endif()
    if(PELTO_USE_PCH AND ARG_TEST_SUPPORT)
      target_precompile_headers(${name} REUSE_FROM pelto_test_pch)
    elseif(PELTO_USE_PCH)
      target_precompile_headers(${name} REUSE_FROM pelto_pch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE pelto_options ${ARG_DEPS})
    target_include_directories(${name} INTERFACE ${include_root})
  endif()
  if(tests AND PELTO_TESTS)
    add_executable(${name}_tests)
    pelto_add_batched(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} pelto_test_support ${ARG_TEST_DEPS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    # Only tests know where the checkout is, so the libraries build the same in every checkout.
    # and the build tree, where scripts/setup puts the npm test peers (test-peers/node_modules).
    target_compile_definitions(${name}_tests PRIVATE PELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                     PELTO_BUILD_DIR="${CMAKE_BINARY_DIR}")
    target_compile_options(${name}_tests PRIVATE ${PELTO_TEST_OPTIONS})
    if(PELTO_USE_PCH)
      target_precompile_headers(${name}_tests REUSE_FROM pelto_test_pch)
    endif()
    # Tests get a home of their own, so nothing they start writes into the user's real one
    # (browser native-host manifests, profiles, caches).
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ENVIRONMENT "HOME=${PELTO_TEST_HOME}")
  endif()
endfunction()

# A library whose tests run the stand-in desktop tools and the scene application: its test
# program waits for them to be built and is told where they are. Nothing when tests are off.
function(pelto_tests_use_desktop_tools name)
  if(TARGET ${name}_tests)
    add_dependencies(${name}_tests pelto_desktop_tools)
    target_compile_definitions(${name}_tests PRIVATE
      PELTO_DESKTOP_TOOLS_DIR="${PELTO_DESKTOP_TOOLS_DIR}" PELTO_SCENE_APP="${PELTO_SCENE_APP}")
  endif()
endfunction()
