# kelvo_prefer_archives([TARGETS <imported target>...] [PKG <pkg_check_modules prefix>...])
#
# With KELVO_STATIC_GRPC, links the named libraries from Debian's static
# archives where it ships them, like gRPC: every shared library the
# executable maps costs each start its loading and relocation, twice per pod.
# TARGETS are imported library targets; PKG names the prefix of a
# pkg_check_modules(... IMPORTED_TARGET) call, whose PkgConfig::<prefix>
# target then links the archives of the package's static link line (its
# private dependencies included), or stays shared when one is missing.
# Call it in the directory that found the libraries.
function(kelvo_prefer_archives)
  if(NOT KELVO_STATIC_GRPC)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "TARGETS;PKG" ${ARGN})
  foreach(target IN LISTS ARG_TARGETS)
    kelvo_archive_of(${target} archive)
    if(archive)
      kelvo_link_archive(${target} "${archive}")
    endif()
  endforeach()
  foreach(prefix IN LISTS ARG_PKG)
    kelvo_pkg_archives(${prefix} archives)
    if(archives)
      set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives}")
    endif()
  endforeach()
endfunction()

# kelvo_prefer_header_only(<imported target> <compile option>...)
#
# With KELVO_STATIC_GRPC, compiles the users of a library that Debian ships
# only as a shared object but that also works as headers alone (toml++) in
# its header-only form, named by the options. Nothing then calls into the
# shared object, so a program linked --as-needed (the shim) does not map it.
# Not in the fuzz tree: there the library stays as Debian builds it, outside
# the fuzzers' instrumentation, which would fuzz the library's own faults.
function(kelvo_prefer_header_only target)
  if(KELVO_STATIC_GRPC AND NOT KELVO_FUZZ)
    set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_DEFINITIONS "" INTERFACE_COMPILE_OPTIONS "${ARGN}")
  endif()
endfunction()

# The static archives of the static link line pkg_check_modules found under
# `prefix`, in `out`; empty when one of them is missing.
function(kelvo_pkg_archives prefix out)
  set(${out} "" PARENT_SCOPE)
  set(archives "")
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name STREQUAL "pthread")
      list(APPEND archives Threads::Threads)
      continue()
    endif()
    find_file(kelvo_archive_${name} lib${name}.a
      HINTS ${${prefix}_STATIC_LIBRARY_DIRS} PATHS ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
    if(NOT kelvo_archive_${name})
      return()
    endif()
    list(APPEND archives "${kelvo_archive_${name}}")
  endforeach()
  set(${out} "${archives}" PARENT_SCOPE)
endfunction()
