# Run after a test program links (cmake -D KELVO_TEST_CONFIG=<file> -P
# KelvoListTests.cmake): lists the program's GoogleTest cases once and writes
# the CTest file that registers them, once per round of the config.
#
# A case runs as a process of its own, and a sanitized program takes a good
# part of a second to start and end, so plain cases are registered one suite
# at a time ("Suite.*"); the cases of a parameterised test (a slash in the
# suite's or the case's name) stay one test each: they are tables of slow
# cases or shards that CTest runs side by side.
#
# The config sets: executable, executor (the emulator, or empty),
# working_dir, ctest_file, timeout (per case), labels, and rounds: each
# "prefix=<name prefix>|<property>|<value>|..." (properties such as
# ENVIRONMENT).

include("${KELVO_TEST_CONFIG}")

execute_process(COMMAND ${executor} "${executable}" --gtest_list_tests
  WORKING_DIRECTORY "${working_dir}" TIMEOUT 60
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the cases of ${executable} failed (${status}):\n${listing}")
endif()

# Entries in order: "<gtest filter>|<case count>".
set(entries "")
set(suite "")
set(plain_count 0)
macro(close_suite)
  if(plain_count GREATER 0)
    list(APPEND entries "${suite}.*|${plain_count}")
  endif()
  set(plain_count 0)
endmacro()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    close_suite()
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)")
    set(case "${CMAKE_MATCH_1}")
    if(suite MATCHES "/" OR case MATCHES "/")
      list(APPEND entries "${suite}.${case}|1")
    else()
      math(EXPR plain_count "${plain_count} + 1")
    endif()
  endif()
endforeach()
close_suite()

set(script "")
foreach(round IN LISTS rounds)
  string(REPLACE "|" ";" round_fields "${round}")
  list(POP_FRONT round_fields prefix)
  string(REGEX REPLACE "^prefix=" "" prefix "${prefix}")
  set(round_properties "")
  foreach(field IN LISTS round_fields)
    string(APPEND round_properties " [==[${field}]==]")
  endforeach()
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" entry_fields "${entry}")
    list(GET entry_fields 0 filter)
    list(GET entry_fields 1 count)
    set(name "${prefix}${filter}")
    math(EXPR entry_timeout "${timeout} * ${count}")
    string(APPEND script "add_test([==[${name}]==] ${executor} [==[${executable}]==] [==[--gtest_filter=${filter}]==])\n")
    # The programs' main exits with 77 when every case it ran skipped.
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==]"
           " TIMEOUT ${entry_timeout} SKIP_RETURN_CODE 77 LABELS [==[${labels}]==]${round_properties})\n")
  endforeach()
endforeach()
file(WRITE "${ctest_file}" "${script}")
