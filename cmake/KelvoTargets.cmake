# Shared compile settings and the helpers every component uses to declare
# its library and its tests.

add_library(kelvo_options INTERFACE)
target_include_directories(kelvo_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(kelvo_options INTERFACE -Wall -Wextra -Wpedantic
  # g++ 12 pairs Asio's coroutine frame operator new/delete wrongly and warns
  # about correct code.
  -Wno-mismatched-new-delete)
if(KELVO_WERROR)
  target_compile_options(kelvo_options INTERFACE -Werror)
endif()
if(KELVO_SANITIZE)
  target_compile_options(kelvo_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined)
endif()
# Asio: no deprecated interfaces, and io_uring stays off (epoll is what production kernels give us).
target_compile_definitions(kelvo_options INTERFACE BOOST_ASIO_NO_DEPRECATED)

# kelvo_library(<name> SOURCES ... [DEPS ...])
function(kelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC kelvo_options ${ARG_DEPS})
endfunction()

# kelvo_test(<name> SOURCES ... [DEPS ...]): one GoogleTest program, its cases registered with CTest.
function(kelvo_test name)
  if(NOT KELVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
