# Writes OUTPUT with the version-control description of SOURCE_DIR. A tree
# without commits, or without git, still builds, with a placeholder version.
execute_process(
  COMMAND git describe --always --dirty
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE result
  ERROR_QUIET)
if(NOT result EQUAL 0 OR version STREQUAL "")
  set(version "0.0.0-unknown")
endif()

set(content "#pragma once\n#define GATE_BUILD_VERSION \"${version}\"\n")
set(previous "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
