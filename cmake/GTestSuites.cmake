# qelm2_gtest_suites(<target> PREFIX <name> [TIMEOUT <s>])
# CTest tests for the GoogleTest suites of <target>. Each test program starts a
# QApplication under the sanitizers and scans for leaks at its exit, which
# cost more CPU than most suites' cases: suites under QELM2_SHORT_SECONDS
# (tests/test_seconds.txt) share a process with the program's other short
# suites, up to QELM2_BATCH_SECONDS in all, as the test
# <name>.<Suite>+<Suite>... (so `ctest -R <Suite>` still finds it); a longer
# suite is a test of its own, <name>.<Suite>. A suite whose run takes
# QELM2_SPLIT_SECONDS or more is one test per case, <name>.<Suite>.<Case>, so
# that its cases, which mostly wait, run side by side. The suites are listed
# when ctest starts (as gtest_discover_tests' PRE_TEST mode does), from the
# program as it was last built.
function(qelm2_gtest_suites target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1800)
  endif()
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(_seconds "${PROJECT_SOURCE_DIR}/tests/test_seconds.txt")
  file(GENERATE OUTPUT "${_include}" CONTENT
"set(_exe \"$<TARGET_FILE:${target}>\")
set(_list \"${_list}\")
if(NOT EXISTS \"\${_list}\" OR \"\${_exe}\" IS_NEWER_THAN \"\${_list}\"
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${_list}\"
   OR \"${_seconds}\" IS_NEWER_THAN \"\${_list}\"
   OR \"${CMAKE_CURRENT_FUNCTION_LIST_FILE}\" IS_NEWER_THAN \"\${_list}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake\")
  qelm2_write_gtest_suites(\"\${_exe}\" \"\${_list}\" \"${ARG_PREFIX}\" \"${ARG_TIMEOUT}\")
endif()
include(\"\${_list}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

# A suite that takes this long is split into its cases (a few more processes
# in exchange for no suite holding the end of the run alone).
set(QELM2_SPLIT_SECONDS 100)
# Suites shorter than this share processes, up to the second figure in all.
set(QELM2_SHORT_SECONDS 10)
set(QELM2_BATCH_SECONDS 60)
# tests/test_seconds.txt leaves out the tests under 5 s: such a suite counts 2.
set(QELM2_UNLISTED_SECONDS 2)

# qelm2_test_seconds(<test> <var>): the seconds <test> took in a 2-core run
# (tests/test_seconds.txt), or 0 if it is not listed. ctest starts the
# longest first (its COST) until it has timed them itself.
function(qelm2_test_seconds test var)
  get_property(_loaded GLOBAL PROPERTY QELM2_TEST_SECONDS_LOADED)
  if(NOT _loaded)
    file(STRINGS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/test_seconds.txt" _lines REGEX "^[^#]")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^([^ ]+) +([0-9.]+)$")
        set_property(GLOBAL PROPERTY "QELM2_SECONDS_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY QELM2_TEST_SECONDS_LOADED TRUE)
  endif()
  get_property(_s GLOBAL PROPERTY "QELM2_SECONDS_${test}")
  if(NOT _s)
    set(_s 0)
  endif()
  set(${var} ${_s} PARENT_SCOPE)
endfunction()

# Run by ctest (see above): asks a test program for its tests and writes one
# add_test() per batch of short suites, per suite, or per case of a long
# suite, into <list>.
function(qelm2_write_gtest_suites exe list prefix timeout)
  if(NOT EXISTS "${exe}")
    message(FATAL_ERROR "test program ${exe} is missing: build it first")
  endif()
  execute_process(COMMAND "${exe}" --gtest_list_tests
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 300)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${exe} --gtest_list_tests failed (${_rc}):\n${_out}\n${_err}")
  endif()
  set(_text "")
  set(_suites "")
  string(REPLACE "\n" ";" _lines "${_out}")
  foreach(_line IN LISTS _lines)
    # Suites start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."),
    # their cases are indented under them ("  Case" or "  Case/0  # GetParam() = ...").
    if(_line MATCHES "^([^ #][^ ]*)\\.")
      set(_suite "${CMAKE_MATCH_1}")
      list(APPEND _suites "${_suite}")
      set(_cases_${_suite} "")
    elseif(_line MATCHES "^  ([^ ]+)")
      list(APPEND _cases_${_suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(_batch "")
  foreach(_suite IN LISTS _suites)
    qelm2_test_seconds("${prefix}.${_suite}" _s)
    if(_s LESS QELM2_SHORT_SECONDS)
      if(NOT _s)
        set(_s ${QELM2_UNLISTED_SECONDS})
      endif()
      _qelm2_batch_suite(_text _batch "${prefix}" "${exe}" ${timeout} "${_suite}" ${_s})
    elseif(_s LESS QELM2_SPLIT_SECONDS)
      _qelm2_add_gtest(_text "${prefix}.${_suite}" "${exe}" "${_suite}.*" ${timeout} ${_s})
    else()
      _qelm2_add_gtest_cases(_text "${prefix}" "${exe}" ${timeout} "${_suite}" ${_s} "${_cases_${_suite}}")
    endif()
  endforeach()
  _qelm2_flush_batch(_text _batch "${prefix}" "${exe}" ${timeout})
  file(WRITE "${list}" "${_text}")
endfunction()

function(_qelm2_add_gtest text name exe filter timeout seconds)
  string(APPEND ${text}
    "add_test(\"${name}\" \"${exe}\" \"--gtest_filter=${filter}\")\n"
    "set_tests_properties(\"${name}\" PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen"
    " TIMEOUT ${timeout} COST ${seconds})\n")
  set(${text} "${${text}}" PARENT_SCOPE)
endfunction()

# One test per case of a long suite; a case not timed yet is given its share
# of the suite's time.
function(_qelm2_add_gtest_cases text prefix exe timeout suite seconds cases)
  list(LENGTH cases _n)
  math(EXPR _share "${seconds} / ${_n}" OUTPUT_FORMAT DECIMAL)
  foreach(_case IN LISTS cases)
    qelm2_test_seconds("${prefix}.${suite}.${_case}" _c)
    if(NOT _c)
      set(_c ${_share})
    endif()
    _qelm2_add_gtest(${text} "${prefix}.${suite}.${_case}" "${exe}" "${suite}.${_case}" ${timeout} ${_c})
  endforeach()
  set(${text} "${${text}}" PARENT_SCOPE)
endfunction()

# Adds a short suite to the batch (a list: its seconds, then its suites),
# first writing the batch out when the suite would take it past its limit.
function(_qelm2_batch_suite text batch prefix exe timeout suite seconds)
  set(_sum 0)
  if(${batch})
    list(GET ${batch} 0 _sum)
  endif()
  math(EXPR _sum "${_sum} + ${seconds}")
  if(${batch} AND _sum GREATER QELM2_BATCH_SECONDS)
    _qelm2_flush_batch(${text} ${batch} "${prefix}" "${exe}" ${timeout})
    set(_sum ${seconds})
  endif()
  if(${batch})
    list(REMOVE_AT ${batch} 0)
  endif()
  set(${batch} ${_sum} ${${batch}} ${suite} PARENT_SCOPE)
  set(${text} "${${text}}" PARENT_SCOPE)
endfunction()

function(_qelm2_flush_batch text batch prefix exe timeout)
  if(NOT ${batch})
    return()
  endif()
  list(POP_FRONT ${batch} _sum)
  list(JOIN ${batch} "+" _name)
  list(TRANSFORM ${batch} APPEND ".*")
  list(JOIN ${batch} ":" _filter)
  _qelm2_add_gtest(${text} "${prefix}.${_name}" "${exe}" "${_filter}" ${timeout} ${_sum})
  set(${batch} "" PARENT_SCOPE)
  set(${text} "${${text}}" PARENT_SCOPE)
endfunction()
