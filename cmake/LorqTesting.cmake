# One GoogleTest executable a library, discovered into CTest when the tests run, and the
# other tests through lorq_add_test. Every test runs through cmake/test-home: HOME and the
# user's XDG folders are a folder of the test's own under build/.../test-homes, made anew
# for each run, and the suite's last test fails when anything reached the real home.

set(LORQ_TEST_HOMES "${PROJECT_BINARY_DIR}/test-homes")
set(LORQ_TEST_HOME_RUNNER "${CMAKE_CURRENT_LIST_DIR}/test-home")
set(LORQ_OWN_NETWORK_RUNNER "${CMAKE_CURRENT_LIST_DIR}/own-network")

# The tests' scripts call python3 many times (a window test while it polls its page's steps):
# the interpreter itself comes first on their PATH (ROOT/.bin, cmake/test-home), not a version
# manager's shim in front of it, a shell script that costs over a second of CPU a call.
if(LORQ_BUILD_TESTS)
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND "${Python3_EXECUTABLE}" -c "import os, sys; print(os.path.realpath(sys.executable))"
    OUTPUT_VARIABLE LORQ_TEST_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE test_python_result)
  if(NOT test_python_result EQUAL 0 OR NOT EXISTS "${LORQ_TEST_PYTHON}")
    message(FATAL_ERROR "${Python3_EXECUTABLE} does not name its interpreter")
  endif()
  file(MAKE_DIRECTORY "${LORQ_TEST_HOMES}/.bin")
  file(CREATE_LINK "${LORQ_TEST_PYTHON}" "${LORQ_TEST_HOMES}/.bin/python3" SYMBOLIC)
endif()

function(lorq_add_test_executable name)
  # GUI: the executable runs GTK or WebKit, which keep memory until exit, so leak checks are off.
  # UNITY: its test files compile a few to a unit (lorq_unity).
  cmake_parse_arguments(ARG "GUI;UNITY" "" "SOURCES;LIBS" ${ARGN})
  set(asan "ASAN_OPTIONS=abort_on_error=0")
  set(lock "")
  if(ARG_GUI)
    set(asan "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
    # Window tests drive real pointer clicks and page timers; run beside each other on a
    # loaded machine they miss their moments, so they take turns with every window test
    # (the lorq_window lock), beside the tests that show no window.
    set(lock "RESOURCE_LOCK lorq_window ")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  lorq_target_defaults(${name})
  if(ARG_UNITY)
    lorq_unity(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # CTest lists the cases when the tests run (cmake/gtest-suites.cmake), through the runner
  # of the test's own home, and runs each suite as one test "executable/Suite.*" in a home named by it.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(NAME [==[${name}]==])
set(INCLUDE_FILE [==[${include_file}]==])
set(EXE [==[$<TARGET_FILE:${name}>]==])
set(EXECUTOR [==[${LORQ_TEST_HOME_RUNNER};${LORQ_TEST_HOMES}]==])
set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(CASE_TIMEOUT 300)
set(PROPERTY_ARGS [==[${lock}FIXTURES_REQUIRED lorq_home ENVIRONMENT \"${asan};UBSAN_OPTIONS=print_stacktrace=1\"]==])
include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest-suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# add_test(NAME name COMMAND ... [WORKING_DIRECTORY dir]) in a home of the test's own.
# OWN_NETWORK: also in a network namespace of its own with only loopback up
# (cmake/own-network), for a test that needs the router's fixed port; a skip (77) there
# fails when CI=true.
function(lorq_add_test)
  cmake_parse_arguments(ARG "OWN_NETWORK" "NAME;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  set(where)
  if(ARG_WORKING_DIRECTORY)
    set(where WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
  endif()
  set(network)
  if(ARG_OWN_NETWORK)
    set(network "${LORQ_OWN_NETWORK_RUNNER}")
  endif()
  add_test(NAME ${ARG_NAME}
    COMMAND "${LORQ_TEST_HOME_RUNNER}" "${LORQ_TEST_HOMES}" --name ${ARG_NAME} ${network} ${ARG_COMMAND}
    ${where})
  set_tests_properties(${ARG_NAME} PROPERTIES FIXTURES_REQUIRED lorq_home)
endfunction()

# The first and the last test of every run: what the real home holds is noted before any
# test and compared after all of them.
function(lorq_add_home_check)
  add_test(NAME home_untouched_mark
    COMMAND "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/home-untouched" mark "${LORQ_TEST_HOMES}")
  set_tests_properties(home_untouched_mark PROPERTIES FIXTURES_SETUP lorq_home)
  add_test(NAME home_untouched
    COMMAND "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/home-untouched" check "${LORQ_TEST_HOMES}")
  set_tests_properties(home_untouched PROPERTIES FIXTURES_CLEANUP lorq_home)
endfunction()
