# One GoogleTest executable a library, discovered into CTest when the tests run.
include(GoogleTest)

function(lorq_add_test_executable name)
  # GUI: the executable runs GTK or WebKit, which keep memory until exit, so leak checks are off.
  cmake_parse_arguments(ARG "GUI" "" "SOURCES;LIBS" ${ARGN})
  set(asan "ASAN_OPTIONS=abort_on_error=0")
  set(serial FALSE)
  if(ARG_GUI)
    set(asan "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
    # Window tests drive real pointer clicks and page timers; run beside each other on a
    # loaded machine they miss their moments, so they take turns.
    set(serial TRUE)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  lorq_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 RUN_SERIAL ${serial} ENVIRONMENT "${asan};UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
