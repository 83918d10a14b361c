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
endfunction()

# Every test target that takes part in the sanitizer run is added to this.
if(NOT TARGET sanitize_tests)
  add_custom_target(sanitize_tests)
endif()

# gate_add_test(<name> SOURCES <files...> LIBS <targets...> [SIM] [SANITIZE] [SLOW] [TIMEOUT s] [ENV var=value...])
# A Qt Test executable registered with CTest. Each test gets its own HOME and
# XDG_RUNTIME_DIR so that nothing it writes touches the machine or other tests,
# and runs on the offscreen platform with the software renderer.
# SIM marks a test that starts processes (a broker, a simulator, a tool, the
# program or itself): it is labelled "sim", every other test "unit", so that
# `ctest -L unit` is the quick loop. SLOW labels a test that takes over 30 s
# "slow", so that `ctest -LE slow` runs everything else in about a minute.
function(gate_add_test name)
  cmake_parse_arguments(T "SANITIZE;SIM;SLOW" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    GATE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" GATE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gate_warnings(${name})
  # A test's own code is built for the compiler's speed: what it checks runs in
  # the libraries, which keep the build type's optimisation. Most of a build's
  # time goes into the test sources, each of which instantiates the fixtures.
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  set(home ${CMAKE_CURRENT_BINARY_DIR}/home-${name})
  file(MAKE_DIRECTORY ${home})
  # Qt insists on a private runtime directory.
  file(CHMOD ${home} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # Every warning printed: a long integration test otherwise hides its last lines.
  add_test(NAME ${name} COMMAND ${name} -maxwarnings 0)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "HOME=${home};XDG_RUNTIME_DIR=${home};QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;${T_ENV}")
  if(SANITIZE)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1"
      # Full stacks of allocations, so that suppressions can name callers inside Qt.
      "ASAN_OPTIONS=fast_unwind_on_malloc=0")
  endif()
  if(T_SIM)
    set_property(TEST ${name} APPEND PROPERTY LABELS sim)
  else()
    set_property(TEST ${name} APPEND PROPERTY LABELS unit)
  endif()
  if(T_SLOW)
    set_property(TEST ${name} APPEND PROPERTY LABELS slow)
  endif()
  if(T_SANITIZE)
    add_dependencies(sanitize_tests ${name})
    set_property(TEST ${name} APPEND PROPERTY LABELS sanitize)
  endif()
endfunction()
