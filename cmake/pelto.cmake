# One way to declare a library folder and its tests: every .cpp in the folder
# (recursively) that does not end in _test.cpp is the library; the _test.cpp
# files form one test executable per library.

# g++ 12 reports false mismatched-new-delete and restrict warnings inside Asio's
# coroutine frames and libstdc++ string code.
set(PELTO_WARNINGS -Wall -Wextra -Wno-restrict -Wno-mismatched-new-delete)
if(PELTO_WERROR)
  list(APPEND PELTO_WARNINGS -Werror)
endif()

add_library(pelto_options INTERFACE)
target_compile_options(pelto_options INTERFACE ${PELTO_WARNINGS})
target_compile_definitions(pelto_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS
  PELTO_VERSION="${PROJECT_VERSION}"
  PELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_include_directories(pelto_options INTERFACE
  ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/libs ${CMAKE_SOURCE_DIR})
target_link_libraries(pelto_options INTERFACE Threads::Threads)
if(PELTO_SANITIZE)
  target_compile_options(pelto_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(pelto_options INTERFACE -fsanitize=address,undefined)
endif()

# pelto_library(<name> [DIR <dir>] [DEPS <targets...>] [EXCLUDE <subdirs...>])
function(pelto_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(src IN LISTS all_sources)
    set(skip FALSE)
    foreach(ex IN LISTS ARG_EXCLUDE)
      if(src MATCHES "^${ARG_DIR}/${ex}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC pelto_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE pelto_options ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} pelto_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endif()
endfunction()
