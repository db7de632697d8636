# Benchmarks measure Release code without sanitizers. A configuration that is
# anything else builds them in a nested Release configuration of the same
# source tree, whose programs land where this tree's own would:
# <build>/bench/kelvo_bench_*. The stand-ins a benchmark starts come from the
# nested tree too, as its programs name them by their build paths.
include(ExternalProject)

set(kelvo_release_bench_args
  -DCMAKE_BUILD_TYPE=Release
  -DKELVO_SANITIZE=OFF
  -DKELVO_TESTS=OFF
  -DKELVO_BENCH=ON
  -DKELVO_BENCH_OUTPUT_DIR=${PROJECT_BINARY_DIR}/bench
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
# The launcher may be a list (env with ccache's settings, then ccache): it
# travels through the cache arguments, which keep lists whole.
set(kelvo_release_bench_cache_args)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND kelvo_release_bench_cache_args
    "-DCMAKE_CXX_COMPILER_LAUNCHER:STRING=${CMAKE_CXX_COMPILER_LAUNCHER}")
endif()

ExternalProject_Add(kelvo_release_benchmarks
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PROJECT_BINARY_DIR}/release-bench
  PREFIX ${PROJECT_BINARY_DIR}/release-bench-stamps
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS ${kelvo_release_bench_args}
  CMAKE_CACHE_ARGS ${kelvo_release_bench_cache_args}
  # Only the benchmarks and what they start, not every program of the tree.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target kelvo_benchmarks
  # The nested tree tracks its own sources: always ask it.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE ON
  USES_TERMINAL_BUILD ON)
