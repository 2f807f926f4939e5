# The one way a test program joins the build.
#
#   varnel_add_test(<target> SOURCES <files...> LIBS <libraries...>
#                   [DEFINES <definitions...>] [DEPENDS <targets...>])
#
# links GoogleTest, lets sources include "common/..." from tests/, gives every
# program the path of the fixture tool (ZOQGEN_PATH) and builds the tool
# first, and registers each test with CTest. Leak checks run on every test;
# a process that ends through the library's exit path (gen_exit, the lock
# file's exit step), which stops freeing on purpose, tells the checker so
# itself (src/foundation/geninit.cpp, gen_left_at_exit).
#
#   varnel_add_tests(<prefix> LIBS <libraries...> [DEFINES ...] [DEPENDS ...])
#
# makes one program <prefix>_test_<module> of every test_<module>.cpp in the
# calling folder and below, so a new test file needs no line of CMake.
#
# A test's time limit bounds a hang, not a slow machine: it is at least ten
# times what the program's slowest test takes on a quiet 2-core run, so
# that the suite passes on a busy one. 120 s serves tests of up to 12 s; a
# program with a slower test sets VARNEL_TEST_TIMEOUT_<target> (seconds)
# before it joins. The sanitizer builds, which run some three times slower,
# get three times the limit.
function(varnel_add_test target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEFINES;DEPENDS" ${ARGN})
  if(NOT TARGET zoqgen)
    message(FATAL_ERROR "${target}: the fixture tool zoqgen must join the build before the tests")
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE ZOQGEN_PATH="$<TARGET_FILE:zoqgen>" ${T_DEFINES})
  add_dependencies(${target} zoqgen ${T_DEPENDS})
  set(timeout 120)
  if(DEFINED VARNEL_TEST_TIMEOUT_${target})
    set(timeout ${VARNEL_TEST_TIMEOUT_${target}})
  endif()
  if(VARNEL_SANITIZE)
    math(EXPR timeout "${timeout} * 3")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
endfunction()

function(varnel_add_tests prefix)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: no test_*.cpp")
  endif()
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    varnel_add_test(${prefix}_${name} SOURCES ${src} ${ARGN})
  endforeach()
endfunction()
