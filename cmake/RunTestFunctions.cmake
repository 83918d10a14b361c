# cmake -DTEST=<executable> -DSKIP=<functions> [-DARGS=<arguments>] -P RunTestFunctions.cmake
# Runs every function of a Qt Test executable but those in SKIP (a list, as
# gate_add_test's SLOW_FUNCTIONS runs them in a test of their own), with its
# output as it comes; fails when the run fails or when SKIP names a function
# the executable does not have.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${TEST} -functions OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${TEST} -functions failed: ${listed}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" found "${listing}")
set(functions)
foreach(function ${found})
  string(REPLACE "()" "" function ${function})
  list(APPEND functions ${function})
endforeach()
foreach(skipped ${SKIP})
  if(NOT skipped IN_LIST functions)
    message(FATAL_ERROR "${TEST} has no function ${skipped}")
  endif()
endforeach()
list(REMOVE_ITEM functions ${SKIP})
execute_process(COMMAND ${TEST} ${ARGS} ${functions} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST} failed: ${result}")
endif()
