# Run by ctest (see GTestSuites.cmake): asks a test program for its tests and
# writes one add_test() per suite into <list>.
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
  string(REPLACE "\n" ";" _lines "${_out}")
  foreach(_line IN LISTS _lines)
    # Suites start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."),
    # their cases are indented under them.
    if(_line MATCHES "^([^ #][^ ]*)\\.")
      set(_suite "${CMAKE_MATCH_1}")
      string(APPEND _text
        "add_test(\"${prefix}.${_suite}\" \"${exe}\" \"--gtest_filter=${_suite}.*\")\n"
        "set_tests_properties(\"${prefix}.${_suite}\" PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen"
        " TIMEOUT ${timeout})\n")
    endif()
  endforeach()
  file(WRITE "${list}" "${_text}")
endfunction()
