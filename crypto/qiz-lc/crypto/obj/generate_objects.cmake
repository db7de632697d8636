# cmake -DINPUT=<objects.txt> -DOUTPUT_HEADER=<objects.hpp> -DOUTPUT_SOURCE=<objects.cpp> -P generate_objects.cmake
# Turns the object registry's rows into the built-in table: one record per
# NID, the DER content bytes of every OID and the indexes by OID, short name
# and long name. Refuses any row that would make a lookup ambiguous or wrong.

cmake_minimum_required(VERSION 3.25)

# The reason goes out on one line of its own, unwrapped, for people and tests
# to read.
function(fail message)
  message(NOTICE "${INPUT}: ${message}")
  message(FATAL_ERROR "the object registry's rows are refused")
endfunction()

# Appends the DER encoding of one base-128 arc to the hex string in out_var.
function(append_arc value out_var)
  set(arc_hex "")
  set(continuation 0)
  while(1)
    math(EXPR byte "(${value} % 128) + ${continuation}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${byte}" 2 -1 byte)
    string(LENGTH "${byte}" byte_length)
    if(byte_length EQUAL 1)
      set(byte "0${byte}")
    endif()
    set(arc_hex "${byte}${arc_hex}")
    math(EXPR value "${value} / 128")
    set(continuation 128)
    if(value EQUAL 0)
      break()
    endif()
  endwhile()
  set(${out_var} "${${out_var}}${arc_hex}" PARENT_SCOPE)
endfunction()

# The content octets of a dotted OID (X.690 section 8.19), as lower-case hex.
function(der_content dotted nid out_var)
  if(NOT dotted MATCHES "^(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))+$")
    fail("NID ${nid}: '${dotted}' is not a dotted OID of two or more arcs")
  endif()
  string(REPLACE "." ";" arcs "${dotted}")
  list(POP_FRONT arcs first second)
  string(LENGTH "${second}" second_digits)
  if(first GREATER 2 OR (first LESS 2 AND second GREATER 39) OR second_digits GREATER 15)
    fail("NID ${nid}: '${dotted}' has no DER encoding")
  endif()
  set(hex "")
  math(EXPR combined "${first} * 40 + ${second}")
  append_arc(${combined} hex)
  foreach(arc IN LISTS arcs)
    string(LENGTH "${arc}" digits)
    if(digits GREATER 15)
      fail("NID ${nid}: arc ${arc} of '${dotted}' is too large")
    endif()
    append_arc(${arc} hex)
  endforeach()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

# The position the lookups' binary search (lo = 0, hi = count, mid rounded
# down) first probes among two equal entries at first and first + 1.
function(first_probe_of_pair first count out_var)
  set(lo 0)
  set(hi ${count})
  math(EXPR last "${first} + 1")
  while(lo LESS hi)
    math(EXPR mid "(${lo} + ${hi}) / 2")
    if(mid LESS first)
      math(EXPR lo "${mid} + 1")
    elseif(mid GREATER last)
      set(hi ${mid})
    else()
      set(${out_var} ${mid} PARENT_SCOPE)
      return()
    endif()
  endwhile()
  fail("the search never reaches the entries at ${first} and ${last}")
endfunction()

# Sort keys: numbers padded to a fixed width order as their values do.
function(zero_padded value width out_var)
  string(LENGTH "${value}" digits)
  math(EXPR padding "${width} - ${digits}")
  string(REPEAT "0" ${padding} zeros)
  set(${out_var} "${zeros}${value}" PARENT_SCOPE)
endfunction()

# Fails unless the sorted "key<TAB>...<TAB>nid" entries have strictly
# increasing keys.
function(check_strictly_increasing what entries)
  set(previous "")
  set(previous_nid "")
  foreach(entry IN LISTS entries)
    string(REPLACE "\t" ";" parts "${entry}")
    list(GET parts 0 key)
    list(GET parts -1 nid)
    string(REGEX REPLACE "^0+" "" nid "${nid}")
    if(NOT previous_nid STREQUAL "" AND NOT previous STRLESS key)
      fail("${what} '${key}' of NID ${nid} repeats or precedes that of NID ${previous_nid}")
    endif()
    set(previous "${key}")
    set(previous_nid "${nid}")
  endforeach()
endfunction()

# The NIDs of sorted "key<TAB>...<TAB>nid" entries as C array elements.
function(index_elements entries out_var)
  set(elements "")
  set(count 0)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^.*\t0*" "" nid "${entry}")
    string(APPEND elements "${nid},")
    math(EXPR count "${count} + 1")
    math(EXPR column "${count} % 16")
    if(column EQUAL 0)
      string(APPEND elements "\n  ")
    else()
      string(APPEND elements " ")
    endif()
  endforeach()
  string(STRIP "${elements}" elements)
  set(${out_var} "${elements}" PARENT_SCOPE)
endfunction()

# CMake lists split on semicolons and group within brackets.
file(READ "${INPUT}" text)
if(text MATCHES "[;]|\\[|\\]")
  fail("semicolons and brackets have no place in the registry")
endif()
file(STRINGS "${INPUT}" lines ENCODING UTF-8)
set(expected_nid 1)
set(records "")
set(oid_entries "")
set(short_name_entries "")
set(long_name_entries "")
set(data_bytes "")
set(data_offset 0)
set(named 0)
set(with_oid 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^@([a-z-]+) +([^ ]+)$")
    set(declared_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    continue()
  endif()
  if(line MATCHES "[\"\\\\\t]")
    fail("quotes, backslashes and tabs have no place in a row: ${line}")
  endif()
  string(REPLACE "|" ";" fields "${line}")
  list(TRANSFORM fields STRIP)
  list(LENGTH fields field_count)
  list(GET fields 0 nid)
  if(NOT nid MATCHES "^[1-9][0-9]*$" OR NOT DEFINED declared_nids OR nid GREATER declared_nids)
    fail("'${nid}' is not a NID from 1 to the declared @nids")
  endif()
  if(NOT nid EQUAL expected_nid)
    fail("NID ${nid} where NID ${expected_nid} was due: rows run from 1 in order, one per NID")
  endif()
  math(EXPR expected_nid "${nid} + 1")

  if(field_count EQUAL 1)
    string(APPEND records "    {nullptr, nullptr, 0, 0, nullptr, 0},\n")
    continue()
  endif()
  if(NOT field_count EQUAL 5)
    fail("NID ${nid}: a row is 'NID | short name | long name | OID | source', or a lone NID when unassigned")
  endif()
  list(GET fields 1 short_name)
  list(GET fields 2 long_name)
  list(GET fields 3 oid)
  list(GET fields 4 source)
  if(short_name STREQUAL "" OR source STREQUAL "")
    fail("NID ${nid}: a named row needs a short name and a source")
  endif()
  if(long_name STREQUAL "")
    set(long_name "${short_name}")
  endif()
  math(EXPR named "${named} + 1")
  zero_padded(${nid} 4 padded_nid)
  list(APPEND short_name_entries "${short_name}\t${padded_nid}")
  list(APPEND long_name_entries "${long_name}\t${padded_nid}")

  if(oid STREQUAL "none")
    string(APPEND records "    {\"${short_name}\", \"${long_name}\", ${nid}, 0, nullptr, 0},\n")
    continue()
  endif()
  der_content("${oid}" ${nid} hex)
  string(LENGTH "${hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  zero_padded(${length} 3 padded_length)
  list(APPEND oid_entries "${padded_length}:${hex}\t${padded_nid}")
  if(oid STREQUAL declared_shared-oid)
    list(APPEND shared_oid_nids ${nid})
  endif()
  math(EXPR with_oid "${with_oid} + 1")
  string(APPEND records
    "    {\"${short_name}\", \"${long_name}\", ${nid}, ${length}, kObjectData + ${data_offset}, 0},\n")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
  string(APPEND data_bytes "    ${bytes}// ${nid} ${oid}\n")
  math(EXPR data_offset "${data_offset} + ${length}")
endforeach()

math(EXPR last_nid "${expected_nid} - 1")
if(NOT last_nid EQUAL declared_nids)
  fail("the rows end at NID ${last_nid}, not at the declared @nids ${declared_nids}")
endif()
if(NOT named EQUAL declared_named OR NOT with_oid EQUAL declared_with-oid)
  fail("${named} named rows and ${with_oid} OIDs, not the declared ${declared_named} and ${declared_with-oid}")
endif()

list(SORT short_name_entries COMPARE STRING)
list(SORT long_name_entries COMPARE STRING)
list(SORT oid_entries COMPARE STRING)
check_strictly_increasing("short name" "${short_name_entries}")
check_strictly_increasing("long name" "${long_name_entries}")

# One declared OID names two rows; every other OID names one. A search for it
# stops at whichever of the two it probes first, so that one is the declared
# @shared-oid-nid.
list(LENGTH shared_oid_nids shared_count)
if(DEFINED declared_shared-oid AND NOT shared_count EQUAL 2)
  fail("the shared OID ${declared_shared-oid} names ${shared_count} rows, not two")
endif()
set(unshared_oid_entries "${oid_entries}")
if(shared_count EQUAL 2)
  if(NOT declared_shared-oid-nid IN_LIST shared_oid_nids)
    fail("@shared-oid-nid '${declared_shared-oid-nid}' is not a row of the shared OID ${declared_shared-oid}")
  endif()
  set(index 0)
  foreach(entry IN LISTS oid_entries)
    if(entry MATCHES "\t0*([0-9]+)$" AND CMAKE_MATCH_1 IN_LIST shared_oid_nids)
      set(first ${index})
      break()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  first_probe_of_pair(${first} ${with_oid} probed)
  list(GET oid_entries ${probed} probed_entry)
  if(NOT probed_entry MATCHES "\t0*${declared_shared-oid-nid}$")
    math(EXPR second "${first} + 1")
    list(GET oid_entries ${second} second_entry)
    list(REMOVE_AT oid_entries ${second})
    list(INSERT oid_entries ${first} "${second_entry}")
  endif()
  list(REMOVE_AT unshared_oid_entries ${first})
endif()
check_strictly_increasing("OID" "${unshared_oid_entries}")

index_elements("${oid_entries}" by_oid)
index_elements("${short_name_entries}" by_short_name)
index_elements("${long_name_entries}" by_long_name)

# The file's name only: an absolute path would differ between clones of the
# tree and defeat the compile cache.
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT_HEADER}.tmp"
  "// Generated from ${input_name}; do not edit.\n"
  "#pragma once\n\n"
  "namespace qiz::lc::obj {\n\n"
  "// The counts the registry's data declares, checked when it was generated.\n"
  "inline constexpr int kLastNid = ${declared_nids};\n"
  "inline constexpr int kNamedCount = ${named};\n"
  "inline constexpr int kOidCount = ${with_oid};\n\n"
  "}  // namespace qiz::lc::obj\n")
file(WRITE "${OUTPUT_SOURCE}.tmp"
  "// Generated from ${input_name}; do not edit.\n"
  "#include \"crypto/qiz-lc/crypto/obj/internal.hpp\"\n\n"
  "namespace qiz::lc::obj {\n\n"
  "namespace {\n\n"
  "const uint8_t kObjectData[] = {\n${data_bytes}};\n\n"
  "}  // namespace\n\n"
  "const ASN1_OBJECT kObjects[kLastNid] = {\n${records}};\n\n"
  "const uint16_t kNidsByOid[kOidCount] = {\n  ${by_oid}\n};\n\n"
  "const uint16_t kNidsByShortName[kNamedCount] = {\n  ${by_short_name}\n};\n\n"
  "const uint16_t kNidsByLongName[kNamedCount] = {\n  ${by_long_name}\n};\n\n"
  "}  // namespace qiz::lc::obj\n")
foreach(output "${OUTPUT_HEADER}" "${OUTPUT_SOURCE}")
  file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.tmp")
endforeach()
