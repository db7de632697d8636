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
# At -O3, g++ 12 reports overlapping copies inside libstdc++'s own string code
# that cannot happen (GCC bug 105651), uninitialised reads through inlined
# std::string and std::expected moves, and out-of-bounds copies in std::vector
# growth; the -O1 debug build keeps all but the first check.
target_compile_options(kelvo_options INTERFACE
  $<$<CONFIG:Release>:-Wno-restrict -Wno-maybe-uninitialized -Wno-stringop-overread -Wno-stringop-overflow
  -Wno-array-bounds>)
if(KELVO_SANITIZE)
  target_compile_options(kelvo_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined)
endif()
# Unity builds: each target's sources compile in batches, so the Asio,
# protobuf and gRPC headers are parsed once per batch instead of once per
# file (kelvo_platform_ttrpc, cold, user+sys: 160 s one file at a time, 117 s
# in batches of 4, 106 s of 8, 66 s as one batch). Names in anonymous
# namespaces must therefore be unique per target. A batch is one object in
# the static library: a test that links the library pulls in every file of
# the batch, and with it their link dependencies. On by default: a cold
# build of everything takes about two fifths less CPU time. An edited file
# recompiles its whole batch, so incremental work may prefer OFF.
option(KELVO_UNITY_BUILD "Compile each target's sources in batches" ON)
set(KELVO_UNITY_BATCH 16 CACHE STRING "Source files per unity batch (0: the whole target)")
set(CMAKE_UNITY_BUILD ${KELVO_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KELVO_UNITY_BATCH})
if(KELVO_UNITY_BUILD)
  # g++ counts the batched files as headers and warns about their own types
  # holding anonymous-namespace members.
  target_compile_options(kelvo_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
# Asio: no deprecated interfaces, and io_uring stays off (epoll is what production kernels give us).
# Each thread keeps up to 16 freed coroutine frames and handlers per kind for
# reuse instead of 2: a ttrpc call frees more than 2 at once, and the misses
# went to the heap (with 8, 9 a unary round trip still did). It sets the
# layout of Asio's per-thread state, so every translation unit must see the
# same value: it is set here and nowhere else.
target_compile_definitions(kelvo_options INTERFACE BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

if(KELVO_FUZZ)
  # Everything is instrumented for coverage; only the fuzz targets link the driver.
  target_compile_options(kelvo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12 offers std::expected only to compilers that announce C++20
    # concepts in full; clang 16 implements what <expected> needs but does not
    # announce it yet.
    target_compile_options(kelvo_options INTERFACE -Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
  add_custom_target(kelvo_fuzz_all)
endif()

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

# kelvo_fuzz_target(<name> SOURCES ... [DEPS ...]): a libFuzzer program, built
# only with KELVO_FUZZ (scripts/fuzz). Seeds live in tests/<name>_corpus/.
function(kelvo_fuzz_target name)
  if(NOT KELVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kelvo_fuzz_all ${name})
  # One line per target for scripts/fuzz: the program and its seed directory.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets/${name}
       CONTENT "$<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}_corpus\n")
endfunction()
