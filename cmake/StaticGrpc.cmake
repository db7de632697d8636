# gRPC, protobuf and abseil from Debian's static archives instead of their
# shared libraries, and gRPC without its TLS half (every gRPC peer of this
# program is on a Unix socket, with insecure credentials). The executable then
# maps a handful of shared libraries instead of some sixty, and each start
# resolves far fewer symbols: the shim starts twice per pod (`start` and the
# served process). Included after the packages are found.

# Points the imported target `target` at `archive` for every configuration.
function(kelvo_link_archive target archive)
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive}" IMPORTED_SONAME "")
  if(configs)
    foreach(config IN LISTS configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} "${archive}" IMPORTED_SONAME_${config} "")
    endforeach()
  endif()
endfunction()

# The archive beside the shared library an imported target names, if Debian ships one.
function(kelvo_archive_of target out)
  set(${out} "" PARENT_SCOPE)
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  set(location "")
  if(configs)
    list(GET configs 0 config)
    get_target_property(location ${target} IMPORTED_LOCATION_${config})
  endif()
  if(NOT location)
    get_target_property(location ${target} IMPORTED_LOCATION)
  endif()
  if(location MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}.a")
    if(EXISTS "${archive}")
      set(${out} "${archive}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

get_directory_property(kelvo_imported IMPORTED_TARGETS)
foreach(target IN LISTS kelvo_imported)
  if(target MATCHES "^(absl|gRPC|protobuf|c-ares)::" AND NOT target MATCHES "^gRPC::grpc(\\+\\+)?$")
    get_target_property(type ${target} TYPE)
    if(type MATCHES "LIBRARY$" AND NOT type STREQUAL "INTERFACE_LIBRARY")
      kelvo_archive_of(${target} archive)
      if(archive)
        kelvo_link_archive(${target} "${archive}")
      endif()
    endif()
  endif()
endforeach()

# gRPC's insecure builds under the names the code links.
foreach(target IN ITEMS gRPC::grpc gRPC::grpc++)
  kelvo_archive_of(${target} archive)
  string(REGEX REPLACE "\\.a$" "_unsecure.a" unsecure "${archive}")
  if(NOT EXISTS "${unsecure}")
    message(FATAL_ERROR "KELVO_STATIC_GRPC: no ${unsecure} for ${target}")
  endif()
  kelvo_link_archive(${target} "${unsecure}")
endforeach()
get_target_property(kelvo_grpc_deps gRPC::grpc_unsecure INTERFACE_LINK_LIBRARIES)
set_target_properties(gRPC::grpc PROPERTIES INTERFACE_LINK_LIBRARIES "${kelvo_grpc_deps}")

# gRPC's own dependencies: zlib, and re2 (found through pkg-config by gRPC's package).
kelvo_prefer_archives(TARGETS ZLIB::ZLIB)
if(TARGET re2::re2)
  kelvo_pkg_archives(RE2 kelvo_re2_archives)
  if(kelvo_re2_archives)
    set_target_properties(re2::re2 PROPERTIES INTERFACE_LINK_LIBRARIES "${kelvo_re2_archives}")
  endif()
endif()
