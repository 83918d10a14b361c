# Shared build settings of the terminal's own targets.

# Warnings are errors in our own code.
function(gate_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# gate_library(<name> <sources...>): a library of one source folder, with the
# repository root on its include path so headers are included as
# "folder/Header.h".
function(gate_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  gate_warnings(${name})
  # Compiled a few sources at a time, as one: each source otherwise spends
  # seconds parsing the same Qt headers, about a third of a library's build.
  # File-local names are therefore unique within the library.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
endfunction()

# Every test target that takes part in the sanitizer run is added to this.
if(NOT TARGET sanitize_tests)
  add_custom_target(sanitize_tests)
endif()

# The Qt modules a test is compiled against: every test of a kind sees the same
# ones, so that it can reuse the kind's precompiled header (below).
set(GATE_TEST_QT_console Qt5::Test Qt5::Core Qt5::Network Qt5::Qml Qt5::Sql Qt5::Xml Qt5::SerialBus)
set(GATE_TEST_QT_gui ${GATE_TEST_QT_console} Qt5::Gui Qt5::Quick Qt5::QuickControls2)

# The compile settings of a test's own code, shared with the precompiled header
# it reuses, which is only taken with exactly the same ones.
function(gate_test_compile_settings target kind)
  target_link_libraries(${target} PRIVATE ${GATE_TEST_QT_${kind}})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    GATE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" GATE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gate_warnings(${target})
  # A test's own code is built for the compiler's speed: what it checks runs in
  # the libraries, which keep the build type's optimisation. Most of a build's
  # time goes into the test sources, each of which instantiates the fixtures.
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
endfunction()

# Nearly every test includes <QtTest>, which alone takes about half of a test
# source's compile time: it is parsed once per kind of test, console or
# graphical, into a precompiled header every test of that kind reuses.
foreach(kind console gui)
  set(host gate_test_pch_${kind})
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${host}.cpp CONTENT "// Holds the tests' precompiled header.\n")
  add_library(${host} OBJECT ${PROJECT_BINARY_DIR}/${host}.cpp)
  gate_test_compile_settings(${host} ${kind})
  target_precompile_headers(${host} PRIVATE <QtTest>)
endforeach()

# gate_add_test(<name> SOURCES <files...> LIBS <targets...> [SIM] [SANITIZE] [SLOW] [TIMEOUT s] [ENV var=value...])
# A Qt Test executable registered with CTest. Each test gets its own HOME and
# XDG_RUNTIME_DIR so that nothing it writes touches the machine or other tests,
# and runs on the offscreen platform with the software renderer.
# SIM marks a test that starts processes (a broker, a simulator, a tool, the
# program or itself): it is labelled "sim", every other test "unit", so that
# `ctest -L unit` is the quick loop. SLOW labels a test that takes over 30 s
# "slow", so that `ctest -LE slow` runs everything else in about a minute.
#
# COST is about how many seconds the test runs on two cores: ctest starts the
# costliest first, so that a long test does not begin last and hold up the end
# of a parallel run (a fresh clone has no timings of earlier runs).
# ROWS names data rows ("function:tag") run as tests of their own, each with its
# own HOME, so that the rows of one long test run side by side.
# SLOW_FUNCTIONS names functions that wait out long times of the program: they
# run as <name>-slow, labelled slow, and <name> runs the others.
function(gate_add_test name)
  cmake_parse_arguments(T "SANITIZE;SIM;SLOW" "TIMEOUT;COST" "SOURCES;LIBS;ENV;ROWS;SLOW_FUNCTIONS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  set(kind console)
  foreach(lib gate_ui Qt5::Gui Qt5::Quick)
    if(lib IN_LIST T_LIBS)
      set(kind gui)
    endif()
  endforeach()
  gate_test_compile_settings(${name} ${kind})
  target_precompile_headers(${name} REUSE_FROM gate_test_pch_${kind})
  # The generated source of a test holds no moc output (each test includes its
  # own): reading the precompiled header would take longer than compiling it.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  # Every warning printed: a long integration test otherwise hides its last lines.
  set(warnings -maxwarnings 0)
  if(T_ROWS)
    foreach(row ${T_ROWS})
      string(REGEX REPLACE ".*:" "" tag ${row})
      gate_register_test(${name}-${tag} ${name} ${warnings} ${row})
    endforeach()
  elseif(T_SLOW_FUNCTIONS)
    # The other functions, then the slow ones in a test of their own.
    string(REPLACE ";" "\\;" skipped "${T_SLOW_FUNCTIONS}")
    string(REPLACE ";" "\\;" arguments "${warnings}")
    gate_register_test(${name} ${CMAKE_COMMAND} -DTEST=$<TARGET_FILE:${name}> "-DSKIP=${skipped}"
      "-DARGS=${arguments}" -P ${PROJECT_SOURCE_DIR}/cmake/RunTestFunctions.cmake)
    set(T_SLOW ON)
    gate_register_test(${name}-slow ${name} ${warnings} ${T_SLOW_FUNCTIONS})
  else()
    gate_register_test(${name} ${name} ${warnings})
  endif()
  if(T_SANITIZE)
    add_dependencies(sanitize_tests ${name})
  endif()
endfunction()

# One ctest entry of gate_add_test's executable: the command that runs it; reads
# the caller's T_ variables.
function(gate_register_test test)
  set(home ${CMAKE_CURRENT_BINARY_DIR}/home-${test})
  file(MAKE_DIRECTORY ${home})
  # Qt insists on a private runtime directory.
  file(CHMOD ${home} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  add_test(NAME ${test} COMMAND ${ARGN})
  # The sanitizers run the same code several times slower.
  if(SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
  endif()
  # QtTest's own watchdog (five minutes) may count several functions together on
  # a loaded machine: ctest's bound is the one that holds, and the watchdog, just
  # inside it, still dumps the stacks of a test that hangs.
  math(EXPR watchdog_msec "${T_TIMEOUT} * 950")
  set_tests_properties(${test} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    COST ${T_COST}
    ENVIRONMENT "HOME=${home};XDG_RUNTIME_DIR=${home};QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;QTEST_FUNCTION_TIMEOUT=${watchdog_msec};${T_ENV}")
  if(SANITIZE)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1"
      # Full stacks of allocations, so that suppressions can name callers inside Qt.
      "ASAN_OPTIONS=fast_unwind_on_malloc=0")
  endif()
  if(T_SIM)
    set_property(TEST ${test} APPEND PROPERTY LABELS sim)
  else()
    set_property(TEST ${test} APPEND PROPERTY LABELS unit)
  endif()
  if(T_SLOW)
    set_property(TEST ${test} APPEND PROPERTY LABELS slow)
  endif()
  if(T_SANITIZE)
    set_property(TEST ${test} APPEND PROPERTY LABELS sanitize)
  endif()
endfunction()
