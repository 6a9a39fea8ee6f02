# qelm2_gtest_suites(<target> PREFIX <name> [TIMEOUT <s>])
# One CTest test per GoogleTest suite of <target>, named <name>.<suite> and
# running <suite>.* in one process. Each test program starts a QApplication
# under the sanitizers, which costs about a second of CPU: with a process per
# test case, starting and stopping was a large share of the run. The suites are
# listed when ctest starts (as gtest_discover_tests' PRE_TEST mode does), from
# the program as it was last built.
function(qelm2_gtest_suites target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1800)
  endif()
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"set(_exe \"$<TARGET_FILE:${target}>\")
set(_list \"${_list}\")
if(NOT EXISTS \"\${_list}\" OR \"\${_exe}\" IS_NEWER_THAN \"\${_list}\"
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${_list}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/GTestSuitesList.cmake\")
  qelm2_write_gtest_suites(\"\${_exe}\" \"\${_list}\" \"${ARG_PREFIX}\" \"${ARG_TIMEOUT}\")
endif()
include(\"\${_list}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

