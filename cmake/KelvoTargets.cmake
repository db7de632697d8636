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
# Without the sanitizers the -O1 build inlines enough for the same false
# uninitialised reads (std::variant moves inside std::make_shared). A g++
# option: clang (the fuzz build) warns that it does not know it.
if(NOT KELVO_SANITIZE)
  target_compile_options(kelvo_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()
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
# The batches are our own (kelvo_unity_batches, below) rather than CMake's,
# whose batch files name each source by its absolute path: a clone of the
# tree in another directory would then miss the compile cache for every
# batch. Ours name sources relative to the tree's root, which is on the
# include path.
option(KELVO_UNITY_BUILD "Compile each target's sources in batches" ON)
set(KELVO_UNITY_BATCH 16 CACHE STRING "Source files per unity batch (0: the whole target)")
# Targets start with UNITY_BUILD on unless a component turns it off; the
# batching pass at the end reads that and turns it off again.
set(CMAKE_UNITY_BUILD ${KELVO_UNITY_BUILD})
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

# Rounds of scripts/test-aarch64: OPENSSL_armcap values ("detected" leaves the variable unset), each
# for every program when 0 or "detected", else for the "armcap" programs; and emulated processors for
# the "neoverse" programs. Empty: one copy of each case, run as the environment says.
set(KELVO_ARMCAP_MASKS "" CACHE STRING "Capability masks each test runs under (AArch64 cross build)")
set(KELVO_EXTRA_CPUS "" CACHE STRING "Emulated processors the neoverse tests also run on (AArch64 cross build)")

# kelvo_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT <seconds>]): one GoogleTest program,
# its cases registered with CTest under the given labels, each allowed 120 s unless TIMEOUT says otherwise.
# Labels: "vectors" for programs that read published vector files; "armcap" for programs of code that
# picks its back end by the processor's capability bits, and "neoverse" for code that also picks by core
# type: scripts/test-aarch64 runs those under every capability mask and emulated core.
# The cases are listed right after the program links (cmake/KelvoListTests.cmake, which says how they
# are grouped), so the listing runs in parallel with the rest of the build instead of one program after
# another when CTest starts, and once per program however many rounds it runs in.
function(kelvo_test name)
  if(NOT KELVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT TARGET kelvo_gtest_main)
    add_library(kelvo_gtest_main STATIC ${PROJECT_SOURCE_DIR}/platform/testing/gtest_main.cpp)
    target_link_libraries(kelvo_gtest_main PUBLIC kelvo_options GTest::gtest)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvo_options ${ARG_DEPS} GTest::gmock kelvo_gtest_main)
  # Rounds: "prefix=<name prefix>|<property>|<value>...". Without masks, one copy of each case, run as the
  # environment says. With them, one copy of every case per round, so that a single CTest run keeps
  # every core busy across the rounds; each copy's name starts with its round.
  set(rounds "")
  if(NOT KELVO_ARMCAP_MASKS)
    list(APPEND rounds "prefix=")
  endif()
  foreach(mask IN LISTS KELVO_ARMCAP_MASKS)
    if(NOT (mask MATCHES "^(0|detected)$" OR "armcap" IN_LIST ARG_LABELS))
      continue()
    endif()
    # Published vectors drive whole algorithms whose back ends are chosen below them, by primitives
    # whose own tests run under every mask: a program of vectors alone runs with what the processor
    # reports only.
    if(mask STREQUAL "0" AND "vectors" IN_LIST ARG_LABELS AND NOT "armcap" IN_LIST ARG_LABELS)
      continue()
    endif()
    if(mask STREQUAL "detected")
      list(APPEND rounds "prefix=armcap=${mask}/|ENVIRONMENT_MODIFICATION|OPENSSL_armcap=unset:")
    else()
      list(APPEND rounds "prefix=armcap=${mask}/|ENVIRONMENT|OPENSSL_armcap=${mask}")
    endif()
  endforeach()
  if(KELVO_ARMCAP_MASKS AND "neoverse" IN_LIST ARG_LABELS)
    foreach(cpu IN LISTS KELVO_EXTRA_CPUS)
      list(APPEND rounds "prefix=cpu=${cpu}/|ENVIRONMENT|QEMU_CPU=${cpu}|ENVIRONMENT_MODIFICATION|OPENSSL_armcap=unset:")
    endforeach()
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  set(config ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_config.cmake)
  file(GENERATE OUTPUT ${config} CONTENT "set(executable [==[$<TARGET_FILE:${name}>]==])
set(executor [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(working_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ctest_file [==[${ctest_file}]==])
set(timeout ${ARG_TIMEOUT})
set(labels [==[${ARG_LABELS}]==])
set(rounds [==[${rounds}]==])
")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D KELVO_TEST_CONFIG=${config} -P ${PROJECT_SOURCE_DIR}/cmake/KelvoListTests.cmake
    BYPRODUCTS ${ctest_file} VERBATIM)
  # CTest reads the list once the program is built; before that, a placeholder fails in its place.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file} "if(EXISTS [==[${ctest_file}]==])
  include([==[${ctest_file}]==])
else()
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kelvo_build_paths(<target> <name> <path> [<name> <path> ...]): constants
# kelvo::build_paths::<name> holding where this build put what the target's
# code runs or reads, declared in "build_paths.hpp". They live in one small
# generated source: compile definitions carrying absolute paths would make
# every file of the target miss the compile cache in a clone of the tree in
# another directory. Each target's constants sit in an inline namespace of its
# own, so a test and a library it links may both name the same path.
function(kelvo_build_paths target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/build_paths/${target})
  string(MAKE_C_IDENTIFIER "${target}" scope)
  set(declarations "")
  set(definitions "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    string(APPEND declarations "extern const char ${name}[];\n")
    string(APPEND definitions "extern const char ${name}[] = \"${path}\";\n")
  endwhile()
  set(open "namespace kelvo::build_paths {\ninline namespace ${scope} {\n")
  set(close "}  // namespace ${scope}\n}  // namespace kelvo::build_paths\n")
  file(CONFIGURE OUTPUT ${dir}/build_paths.hpp CONTENT
       "// Generated by kelvo_build_paths for ${target}.\n#pragma once\n\n${open}${declarations}${close}" @ONLY)
  file(GENERATE OUTPUT ${dir}/build_paths.cpp CONTENT
       "// Generated by kelvo_build_paths for ${target}.\n#include \"build_paths.hpp\"\n\n${open}${definitions}${close}")
  # The source names this tree's directory, so no other clone can share its
  # object: it compiles without the compile cache, in a target of its own.
  add_library(${target}_build_paths OBJECT ${dir}/build_paths.cpp)
  target_link_libraries(${target}_build_paths PRIVATE kelvo_options)
  set_target_properties(${target}_build_paths PROPERTIES CXX_COMPILER_LAUNCHER "" UNITY_BUILD OFF)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_build_paths>)
  target_include_directories(${target} PRIVATE ${dir})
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

# Called once, after every component is declared: each target that asks for a
# unity build compiles its sources in batches of KELVO_UNITY_BATCH, through
# generated files that include sources of the tree by their paths relative to
# the root, and generated sources by their paths relative to the batch file.
# Sources marked SKIP_UNITY_BUILD_INCLUSION compile on their own.
function(kelvo_unity_batches)
  if(NOT KELVO_UNITY_BUILD)
    return()
  endif()
  set(directories ${PROJECT_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      _kelvo_unity_batch_target(${target})
    endforeach()
  endwhile()
endfunction()

function(_kelvo_unity_batch_target target)
  get_target_property(type ${target} TYPE)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR NOT unity)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batched)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(skip ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} in_build)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} in_tree)
    if(skip OR NOT (in_build OR in_tree))
      continue()
    endif()
    list(APPEND batched ${path})
  endforeach()
  list(LENGTH batched count)
  if(count EQUAL 0)
    return()
  endif()
  set(size ${KELVO_UNITY_BATCH})
  if(size LESS_EQUAL 0)
    set(size ${count})
  endif()
  set(index 0)
  set(batch_files)
  set(batch_dir ${binary_dir}/unity/${target})
  while(batched)
    set(content "/* generated by kelvo_unity_batches */\n")
    foreach(i RANGE 1 ${size})
      if(NOT batched)
        break()
      endif()
      list(POP_FRONT batched path)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} in_build)
      if(in_build)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${batch_dir})
      else()
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      endif()
      string(APPEND content "#include \"${path}\"\n")
    endforeach()
    set(batch_file ${batch_dir}/batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}" @ONLY)
    list(APPEND batch_files ${batch_file})
    math(EXPR index "${index} + 1")
  endwhile()
  target_sources(${target} PRIVATE ${batch_files})
endfunction()
