# qelm2_gtest_suites(<target> PREFIX <name> [TIMEOUT <s>])
# One CTest test per GoogleTest suite of <target>, named <name>.<suite> and
# running <suite>.* in one process. Each test program starts a QApplication
# under the sanitizers, which costs about a second of CPU: with a process per
# test case, starting and stopping was a large share of the run. A suite whose
# run takes QELM2_SPLIT_SECONDS or more (tests/test_seconds.txt) is the exception:
# it is one test per case, <name>.<suite>.<case>, so that its cases, which
# mostly wait, run side by side. The suites are listed when ctest starts (as
# gtest_discover_tests' PRE_TEST mode does), from the program as it was last
# built.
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
   OR \"${_seconds}\" IS_NEWER_THAN \"\${_list}\")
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
# add_test() per suite, or per case of a long suite, into <list>.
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
  foreach(_suite IN LISTS _suites)
    qelm2_test_seconds("${prefix}.${_suite}" _s)
    if(_s LESS QELM2_SPLIT_SECONDS)
      _qelm2_add_gtest(_text "${prefix}.${_suite}" "${exe}" "${_suite}.*" ${timeout} ${_s})
      continue()
    endif()
    # A case not timed yet is given its share of the suite's time.
    list(LENGTH _cases_${_suite} _n)
    math(EXPR _share "${_s} / ${_n}" OUTPUT_FORMAT DECIMAL)
    foreach(_case IN LISTS _cases_${_suite})
      qelm2_test_seconds("${prefix}.${_suite}.${_case}" _c)
      if(NOT _c)
        set(_c ${_share})
      endif()
      _qelm2_add_gtest(_text "${prefix}.${_suite}.${_case}" "${exe}" "${_suite}.${_case}" ${timeout} ${_c})
    endforeach()
  endforeach()
  file(WRITE "${list}" "${_text}")
endfunction()

function(_qelm2_add_gtest text name exe filter timeout seconds)
  string(APPEND ${text}
    "add_test(\"${name}\" \"${exe}\" \"--gtest_filter=${filter}\")\n"
    "set_tests_properties(\"${name}\" PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen"
    " TIMEOUT ${timeout} COST ${seconds})\n")
  set(${text} "${${text}}" PARENT_SCOPE)
endfunction()
