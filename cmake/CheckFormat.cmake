# cmake -DSOURCE_DIR=<checkout> -DCLANG_FORMAT=<tool> -P CheckFormat.cmake
# Fails when a C++ source of ours is not formatted as .clang-format says. The
# sources are what git knows below the checkout (tracked, or new and not
# ignored), so build folders and generated files stay out.

if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format not found (scripts/setup installs it)")
endif()

execute_process(
  COMMAND git ls-files --cached --others --exclude-standard -- "*.cpp" "*.h"
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE listed
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}")
endif()

string(REPLACE "\n" ";" listed "${listed}")
set(files)
foreach(file IN LISTS listed)
  # A tracked file deleted in the working tree is no source any more.
  if(file AND EXISTS ${SOURCE_DIR}/${file})
    list(APPEND files ${file})
  endif()
endforeach()
if(NOT files)
  message(FATAL_ERROR "no C++ sources found below ${SOURCE_DIR}")
endif()

execute_process(
  COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sources not formatted: run clang-format -i on the files named above")
endif()
list(LENGTH files count)
message(STATUS "${count} sources formatted")
