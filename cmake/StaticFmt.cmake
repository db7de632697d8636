# fmt from an archive of our own: Debian ships fmt as a shared library only,
# and the shim, linked from archives, is to map no C++ shared library (one
# would load libstdc++.so beside the runtime linked into the executable).
# The archive compiles fmt's implementation header with the instantiations
# its shared library carries; users compile exactly as against that library
# (FMT_SHARED only gives the library's functions default visibility here).
add_library(kelvo_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt/format.cpp)
# One source: nothing to batch.
set_target_properties(kelvo_fmt PROPERTIES UNITY_BUILD OFF)
target_compile_definitions(kelvo_fmt PUBLIC FMT_SHARED)
add_library(fmt::fmt ALIAS kelvo_fmt)
